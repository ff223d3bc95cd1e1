// Taking a download job record for the life of one download call, and its cancel operation.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "library/jobs.h"

namespace q {

class JobHold {
 public:
  explicit JobHold(DownloadJobRecord& r) : r_(r) {}
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  // False when a job of this record runs already.
  bool take();
  ContextPtr ctx() const { return ctx_; }
  ~JobHold();

 private:
  DownloadJobRecord& r_;
  ContextPtr ctx_;
  bool taken_ = false;
};

// "success" true; "error" "无下载任务在进行" when nothing runs.
std::string cancelDownloadJob(DownloadJobRecord& r);

}  // namespace q

/*
 * Claims a job record for the length of one call: take() marks it running and stores a fresh
 * cancel context, the destructor undoes both, and cancelDownloadJob fires that context under the
 * same mutex.
 */
#include "library/download_job.h"

#include "core/op_result.h"

namespace q {

bool JobHold::take() {
  std::lock_guard<std::mutex> lk(r_.mu);
  if (r_.running) return false;
  r_.running = true;
  auto [ctx, cancel] = withCancel(background());
  r_.cancelCtx = ctx;
  r_.cancel = cancel;
  ctx_ = ctx;
  taken_ = true;
  return true;
}

JobHold::~JobHold() {
  // A refused hold must leave the record alone, since it belongs to the running job.
  if (!taken_) return;
  std::lock_guard<std::mutex> lk(r_.mu);
  if (r_.cancel) r_.cancel();  // releases the context's registration
  r_.running = false;
  r_.cancelCtx.reset();
  r_.cancel = nullptr;
}

std::string cancelDownloadJob(DownloadJobRecord& r) {
  OpResult res;
  std::lock_guard<std::mutex> lk(r.mu);
  if (!r.running) {
    res.set("success", true);
    res.set("error", "无下载任务在进行");
    return res.text();
  }
  if (r.cancel) r.cancel();  // a second cancel changes nothing
  return res.succeed();
}

}  // namespace q

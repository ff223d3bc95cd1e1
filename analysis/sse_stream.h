// The analysis answer's event stream: its own line reader (only a line feed ends a line, a line
// has no length limit) with the dispatch rules of the analysis service. Fed with bytes as they
// arrive; holds at most a cap of data and joined deltas.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

class AnalysisStreamReader {
 public:
  using DeltaFn = std::function<void(const std::string& delta)>;
  explicit AnalysisStreamReader(DeltaFn onDelta, std::size_t holdCap = 32u << 20);

  // False once the stream has its outcome (a result or an error); stop reading then.
  bool feed(std::string_view bytes);
  // The outcome when reading has ended. `ctxErr`: the request context's error when it is done.
  Result<std::string> finish(const std::optional<Error>& ctxErr);

 private:
  void line(std::string_view l);
  void dispatch();

  DeltaFn onDelta_;
  std::size_t cap_;
  std::string pending_;  // the line being read
  std::string event_, data_, context_, deltas_;
  std::optional<Result<std::string>> outcome_;
};

// The whole stream at once (tests, fuzzing): the outcome as `finish` gives it without a context.
Result<std::string> parseSSEStream(std::string_view stream, const AnalysisStreamReader::DeltaFn& onDelta,
                                   std::size_t holdCap = 32u << 20);

// "结果JSON不完整(输出被截断, 已接收%d字节)" unless `text` is well-formed JSON.
Status validateAnalysisJSON(std::string_view text);
Error truncatedResultError(std::size_t bytes);

}  // namespace q

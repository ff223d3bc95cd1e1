/*
 * Turns the bytes of an event stream into one analysis text or one error. feed() splits them into
 * lines, line() gathers the event name and data, and a blank line makes dispatch() act on them.
 * The first outcome is final and stops the reading; finish() must be called last, and falls back
 * on the joined deltas when no outcome came.
 */
#include "analysis/sse_stream.h"

#include "core/json.h"

namespace q {

namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The payload decoded as an object whose named members are texts (null and absent read as "");
// none when it is not such an object, the way a typed decode refuses it.
std::optional<json> decodeTextFields(std::string_view payload, std::initializer_list<const char*> keys) {
  auto v = parseJson(payload);
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return std::nullopt;
  json out = json::object();
  for (const char* k : keys) {
    auto it = v->find(k);
    // Absent members become "", so callers can read a named key of an object payload without
    // testing for it; a number or list in its place refuses the whole payload.
    if (it == v->end() || it->is_null()) out[k] = "";
    else if (it->is_string()) out[k] = *it;
    else return std::nullopt;
  }
  return out;
}

}  // namespace

Error truncatedResultError(std::size_t bytes) {
  return Error("结果JSON不完整(输出被截断, 已接收" + std::to_string(bytes) + "字节)");
}

Status validateAnalysisJSON(std::string_view text) {
  // accept() builds nothing and does not recurse, so any depth is safe here.
  if (json::accept(text.begin(), text.end())) return Status::OK();
  return truncatedResultError(text.size());
}

AnalysisStreamReader::AnalysisStreamReader(DeltaFn onDelta, std::size_t holdCap)
    : onDelta_(std::move(onDelta)), cap_(holdCap) {}

bool AnalysisStreamReader::feed(std::string_view bytes) {
  while (!outcome_ && !bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    bytes.remove_prefix(part.size());
    // Tested before the append, so the buffers never pass the cap. With a cap of 10, 4 bytes
    // pending, 3 of data and 4 new ones make 11, and the error reports 11.
    if (pending_.size() + data_.size() + part.size() > cap_) {
      outcome_ = Result<std::string>(truncatedResultError(pending_.size() + data_.size() + part.size()));
      break;
    }
    pending_.append(part);
    if (nl != std::string_view::npos) {
      std::string l;
      // Emptied before the line is handled, so its bytes are not counted again beside data_ and
      // finish() does not replay it.
      l.swap(pending_);
      line(l);
    }
  }
  return !outcome_;
}

// Other fields and comment lines fall through unread. Lines "data: a" and "data: b" are held as "
// a", a line feed, " b"; the outer blanks go only at dispatch.
void AnalysisStreamReader::line(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.rfind("event:", 0) == 0) {
    event_ = std::string(trimBlanks(l.substr(6)));
  } else if (l.rfind("data:", 0) == 0) {
    if (!data_.empty()) data_ += '\n';
    data_.append(l.substr(5));
  } else if (l.empty()) {
    dispatch();
  }
}

void AnalysisStreamReader::dispatch() {
  if (event_.empty() || data_.empty()) return;  // what is held stays for the next block
  const std::string payload(trimBlanks(data_));
  const std::string name = event_;
  // Cleared before the event is handled, so each return below leaves a fresh block. context_ and
  // deltas_ are kept across events.
  event_.clear();
  data_.clear();
  std::optional<std::string> done;
  if (name == "delta") {
    if (auto v = decodeTextFields(payload, {"text"})) {
      const std::string text = (*v)["text"].get<std::string>();
      if (!text.empty()) {
        // The joined deltas have a cap check of their own, apart from the one in feed().
        if (deltas_.size() + text.size() > cap_) {
          outcome_ = Result<std::string>(truncatedResultError(deltas_.size() + text.size()));
          return;
        }
        deltas_ += text;
        if (onDelta_) onDelta_(text);
      }
    }
  } else if (name == "error") {
    auto v = decodeTextFields(payload, {"error"});
    if (!v) {
      outcome_ = Result<std::string>(Error("流式分析错误: " + payload));
    } else if (!context_.empty()) {
      // The context is known only if its "violation_context" event came before this one.
      outcome_ = Result<std::string>(
          Error("流式分析错误(违规): " + (*v)["error"].get<std::string>() + " | 违规位置前内容: " + context_));
    } else {
      outcome_ = Result<std::string>(Error("流式分析错误: " + (*v)["error"].get<std::string>()));
    }
    return;
  } else if (name == "violation_context") {
    if (auto v = decodeTextFields(payload, {"context", "error"})) context_ = (*v)["context"].get<std::string>();
  } else if (name == "done") {
    if (auto v = decodeTextFields(payload, {"analysis"})) {
      std::string a = (*v)["analysis"].get<std::string>();
      // An empty analysis sets no outcome, so reading goes on and the deltas can still serve as
      // the result.
      if (!a.empty()) done = std::move(a);
    }
  }
  if (done) {
    // Malformed text in "done" ends the stream with an error; the deltas are not tried instead.
    Status st = validateAnalysisJSON(*done);
    outcome_ = st.ok() ? Result<std::string>(std::move(*done)) : Result<std::string>(st.error());
  }
}

Result<std::string> AnalysisStreamReader::finish(const std::optional<Error>& ctxErr) {
  // A last line without its line feed is still handled, but only a blank one dispatches: a lone
  // carriage return completes the event, while a final "data:" line leaves it undelivered.
  if (!outcome_ && !pending_.empty()) {
    std::string l;
    l.swap(pending_);
    line(l);
  }
  if (outcome_) return *outcome_;
  // The context's error goes before the deltas, so a cancelled request never returns them, even
  // when they happen to be well-formed.
  if (ctxErr) return *ctxErr;
  if (!deltas_.empty()) {
    Status st = validateAnalysisJSON(deltas_);
    if (st.ok()) return deltas_;
    return Error::wrap("SSE流异常终止且", st.error());
  }
  return Error("SSE 流意外结束，未收到完整结果");
}

Result<std::string> parseSSEStream(std::string_view stream, const AnalysisStreamReader::DeltaFn& onDelta,
                                   std::size_t holdCap) {
  AnalysisStreamReader r(onDelta, holdCap);
  // The return value is not needed, as finish() reads the same outcome.
  r.feed(stream);
  return r.finish(std::nullopt);
}

}  // namespace q

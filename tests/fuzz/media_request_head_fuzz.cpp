// Request heads as a client of the media server may send them: the end of the head found, the
// head read and its target decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/media_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buf(reinterpret_cast<const char*>(data), size);
  const std::size_t end = q::media_http::requestHeadEnd(buf);
  q::media_http::Request req;
  const int status = q::media_http::parseRequestHead(end == std::string_view::npos ? buf : buf.substr(0, end), req);
  if (status == 0) {
    (void)q::media_http::decodedPath(req.target);
    (void)req.count("host");
    (void)req.value("range");
  }
  return 0;
}

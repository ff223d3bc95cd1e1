// Answers of the test servers, sent as they are.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

namespace q::testing_support {

// The library compresses a plain body for every client that accepts it, brotli at its slowest
// setting: for the page's megabyte that was seconds of processor time at each load of a test's tab,
// and milliseconds for every small answer. A body given through a sized provider goes out as it is.
// An empty body keeps the plain form: the library sends no sized provider of nothing.
inline void setPlainContent(httplib::Response& res, std::string body, const std::string& contentType) {
  if (body.empty()) {
    res.set_content(body, contentType);
    return;
  }
  auto held = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(held->size(), contentType,
                           [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(held->data() + offset, length);
                           });
}

}  // namespace q::testing_support

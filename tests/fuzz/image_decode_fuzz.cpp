/*
 * Decodes the input as a picture and converts results of at most 4096 pixels to grey bytes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto img = q::decodeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (img.ok() && img->width * static_cast<long>(img->height) <= 4096) (void)q::grayBytes(*img);
  return 0;
}

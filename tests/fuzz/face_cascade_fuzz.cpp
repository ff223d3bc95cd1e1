// Cascade unpacking, then a run over a small frame made from the input's first bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "roles/face_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = q::PicoCascade::unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  std::vector<std::uint8_t> pix(24 * 20);
  for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = data[i % size];
  const q::GrayFrame f{pix.data(), 20, 24, 24};
  const double rotation = (data[size - 1] % 10) / 10.0;
  auto dets = (*c)->runCascade(f, q::CascadeParams{4, 30, 0.1, 1.2}, rotation);
  (void)q::clusterDetections(dets, 0.2);
  return 0;
}

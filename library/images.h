// The image material library: references to picture files with their size, kind and a small
// JPEG thumbnail, one database per user.
#pragma once

#include <cstdint>
#include <string>

#include "core/files.h"
#include "core/image.h"

namespace q {

struct ImageMeta {
  int width = 0;
  int height = 0;
  std::string format;
  std::string thumbnail;
};

// Pictures larger than this many bytes are measured from their header only.
inline constexpr std::int64_t kMaxImageFileBytes = 256ll << 20;

// Of a regular file opened to read (its header first: nothing is read whole unless it is a JPEG,
// PNG or GIF of a sane size).
ImageMeta readImageMetaAndThumbnail(const OpenedFile& file);
// Nearest-neighbour scaling to at most `largestSide`; the image itself when it fits.
Image scaleDownImage(const Image& img, int largestSide);

std::string AddImageMaterial(const std::string& userId, const std::string& filePath, const std::string& name);
std::string GetImageMaterials(const std::string& userId);
std::string UpdateImageMaterial(const std::string& userId, std::int64_t id, const std::string& name);
std::string DeleteImageMaterial(const std::string& userId, std::int64_t id);

}  // namespace q

// Places for tests that hold a file's path: the folder opened as the program's own folders are.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/beneath.h"

namespace q::testing_support {

// `file` below its folder (which may itself be a link, as a root of the program's may be).
inline BeneathPath placeOf(const std::filesystem::path& file) {
  auto place = pathBeneath(file.parent_path(), file.filename());
  if (!place.ok()) throw std::runtime_error("placeOf " + file.string() + ": " + place.error().message());
  return *place;
}

}  // namespace q::testing_support

// Whether a file opened from a path the page named is one of the settings folder's own files
// (the sealing key, the sign-in stores, an account's data), by whatever name it was reached.
//
// A path or a folder says nothing here: a second name (a hard link) of the key in the user's
// pictures folder is the key all the same. So the file itself is compared, by the device and
// inode of the opened descriptor, with every file of the settings folder, walked without
// following any link below it. The caller then reads or serves that same descriptor.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace q {

// Bounds of the walk: a settings folder holds a few stores, an account folder each, and the
// poster cache. One that goes past them cannot be told from the inside and counts as inside.
inline constexpr std::size_t kSettingsWalkMaxEntries = 100000;
inline constexpr int kSettingsWalkMaxDepth = 32;

enum class PosterCache {
  Refused,  // its files count as the settings folder's
  Served,   // its own files (directly in the real folder "inspiration-covers") count as outside
};

// True when `st` (from fstat of the opened file) is a file of the settings folder. A settings
// folder that is not there holds nothing; one that cannot be walked whole is an error.
Result<bool> isSettingsFolderFile(const struct stat& st, PosterCache posters);

// The same as a refusal of the file shown as `shown`: "不可读取设置文件夹中的文件: <shown>", or
// why the settings folder could not be checked.
Status refuseSettingsFolderFile(const struct stat& st, PosterCache posters, const std::string& shown);

}  // namespace q

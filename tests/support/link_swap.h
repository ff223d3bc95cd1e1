// What the tests of the program's folders use to show that nothing gets out through a link: a
// watch on a folder outside (a planted link's target), the link-and-".." layout, and a thread
// that swaps a folder for a link to outside and back while operations run.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

namespace q::testing_support {

// Every entry below a folder with its size and change time: a write, a delete or a new file there
// changes the picture.
class OutsideWatch {
 public:
  explicit OutsideWatch(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "keep.mp3") << "outside";
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "keep.json") << "{}";
    before_ = picture();
  }
  const std::filesystem::path& dir() const { return dir_; }
  // "" when nothing changed, else what did.
  std::string changes() const {
    const auto now = picture();
    std::string out;
    for (const auto& [name, what] : now) {
      auto b = before_.find(name);
      if (b == before_.end()) out += "new " + name + "; ";
      else if (b->second != what) out += "changed " + name + "; ";
    }
    for (const auto& [name, what] : before_)
      if (!now.count(name)) out += "gone " + name + "; ";
    return out;
  }

 private:
  std::map<std::string, std::string> picture() const {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      m[it->path().lexically_relative(dir_).string()] =
          std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ino);
    }
    return m;
  }
  std::filesystem::path dir_;
  std::map<std::string, std::string> before_;
};

// The layout of a folder handed over as "<root>/abc/link/..": <root>/abc/link -> ../def/x (so the
// kernel reads it as <root>/def), and <root>/abc/<linkedSub> -> the watched folder outside.
// Answers the folder text to hand over.
inline std::string linkThenClimb(const std::filesystem::path& root, const std::string& linkedSub,
                                 const std::filesystem::path& outside) {
  std::filesystem::create_directories(root / "abc");
  std::filesystem::create_directories(root / "def" / "x");
  std::error_code ec;
  std::filesystem::create_directory_symlink("../def/x", root / "abc" / "link", ec);
  std::filesystem::create_directory_symlink(outside, root / "abc" / linkedSub, ec);
  return (root / "abc" / "link" / "..").string();
}

// While it lives, a thread swaps `folder` with a link to `outside` and back, over and over, each
// swap one exchange of the two names (RENAME_EXCHANGE), so the name is never missing and no
// operation can make a folder of its own there; at the end the real folder is back in its place.
// A file at the name is swapped the same way; a missing name is made a folder first.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, std::filesystem::path outside)
      : folder_(std::move(folder)), outside_(std::move(outside)) {
    std::error_code exists;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder_, exists)))
      std::filesystem::create_directories(folder_);
    link_ = folder_;
    link_ += ".swap-link";
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::create_directory_symlink(outside_, link_);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!exchange()) continue;
        std::this_thread::yield();
        while (!exchange() && !stop_) {
        }
        ++rounds_;
        std::this_thread::yield();
      }
    });
  }
  ~FolderSwapper() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    std::error_code ec;
    if (std::filesystem::is_symlink(folder_, ec)) (void)exchange();
    std::filesystem::remove(link_, ec);
  }
  int rounds() const { return rounds_; }

 private:
  bool exchange() const {
    return ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
  }
  std::filesystem::path folder_, outside_, link_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

}  // namespace q::testing_support

// The process's descriptor table as a test sees it: how many are open, which name a deleted file,
// and a table filled to its limit for the length of a scope.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace q::testing_support {

inline std::vector<std::string> openDescriptorTargets() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(e.path(), rec);
    if (!rec) out.push_back(target.string());
  }
  return out;
}

inline int openDescriptorCount() { return static_cast<int>(openDescriptorTargets().size()); }

// Descriptors on files whose last name was removed: disk space nobody can get back.
inline std::vector<std::string> deletedFilesOpen() {
  std::vector<std::string> out;
  const std::string mark = " (deleted)";
  for (auto& t : openDescriptorTargets())
    if (t.size() > mark.size() && t.compare(t.size() - mark.size(), mark.size(), mark) == 0) out.push_back(t);
  return out;
}

// Lowers the soft limit a little above what is open and takes every free descriptor but `leave`;
// all given back, and the limit restored, when the scope ends.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int leave = 0) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    full_ = errno == EMFILE;
    for (int i = 0; i < leave && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool full() const { return full_; }

 private:
  rlimit old_{};
  std::vector<int> taken_;
  bool full_ = false;
};

}  // namespace q::testing_support

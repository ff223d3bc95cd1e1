#include "media/place_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/files.h"

namespace q {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> gOutputs{0};

}  // namespace

PendingOutput::PendingOutput(const BeneathPath& folder, const std::string& name) : folder_(folder), name_(name) {
  const fs::path n(name);
  temp_ = n.stem().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++gOutputs) + ".part" +
          n.extension().string();
  use_ = folder_.path() / temp_;
}

PendingOutput::~PendingOutput() { discard(); }

fs::path PendingOutput::shown() const { return folder_.shown() / temp_; }

Status PendingOutput::commit() {
  if (done_) return Error("输出已处理: " + (folder_.shown() / name_).string());
  if (::renameat(folder_.fd(), temp_.c_str(), folder_.fd(), name_.c_str()) != 0) {
    const int e = errno;
    discard();
    return Error("重命名输出文件失败: " + (folder_.shown() / name_).string() + ": " + errnoText(e));
  }
  done_ = true;
  return Status::OK();
}

void PendingOutput::discard() {
  if (done_) return;
  done_ = true;
  if (folder_.fd() >= 0) (void)::unlinkat(folder_.fd(), temp_.c_str(), 0);
}

}  // namespace q

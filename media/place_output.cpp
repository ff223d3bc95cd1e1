#include "media/place_output.h"

#include <cerrno>

namespace q {

namespace fs = std::filesystem;

PendingOutput::PendingOutput(const BeneathPath& folder, const std::string& name) : name_(name), shownFolder_(folder.shown()) {
  auto made = NewFile::make(folder, name);
  if (made.ok()) {
    file_ = std::move(*made);
  } else {
    error_ = made.error().message();
    // A name no tool can write to: the run fails on it and says why through commit().
    use_ = fs::path("/nonexistent") / name;
  }
}

PendingOutput::~PendingOutput() { discard(); }

const fs::path& PendingOutput::path() const { return error_.empty() ? file_.path() : use_; }

fs::path PendingOutput::shown() const { return error_.empty() ? file_.shown() : shownFolder_ / name_; }

Status PendingOutput::commit() {
  if (!error_.empty()) return Error(error_);
  if (done_) return Error("输出已处理: " + (shownFolder_ / name_).string());
  done_ = true;
  return file_.commit(name_);
}

void PendingOutput::discard() {
  if (done_) return;
  done_ = true;
  file_.remove();
}

}  // namespace q

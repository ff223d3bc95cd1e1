#include "platform/scripted_dialogs.h"

namespace q {

void ScriptedDialogs::push(Answer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  answers_.push_back(std::move(answer));
}

std::optional<std::vector<std::string>> ScriptedDialogs::openFiles(const OpenDialogOptions& opts) {
  std::lock_guard<std::mutex> lk(mu_);
  opened_.push_back(opts);
  if (answers_.empty()) return std::vector<std::string>{};
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  if (!a) return std::nullopt;
  return std::vector<std::string>(std::move(*a));
}

std::vector<OpenDialogOptions> ScriptedDialogs::opened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_;
}

}  // namespace q

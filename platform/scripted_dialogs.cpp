/*
 * Replays prepared dialog answers and records the options of each request. Open and save dialogs
 * have separate queues and records, all behind one mutex, so a test can script and inspect them
 * from different threads. Answers must be pushed before the call that uses them, because nothing
 * here waits.
 */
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
  // A scripted nullopt is passed on as such, distinct from the empty list that stands for a
  // cancel.
  if (!a) return std::nullopt;
  return std::vector<std::string>(std::move(*a));
}

std::vector<OpenDialogOptions> ScriptedDialogs::opened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_;
}

void ScriptedDialogs::pushSave(std::optional<std::string> answer) {
  std::lock_guard<std::mutex> lk(mu_);
  saveAnswers_.push_back(std::move(answer));
}

std::optional<std::string> ScriptedDialogs::saveFile(const SaveDialogOptions& opts) {
  std::lock_guard<std::mutex> lk(mu_);
  saved_.push_back(opts);
  if (saveAnswers_.empty()) return std::string();
  auto a = std::move(saveAnswers_.front());
  saveAnswers_.pop_front();
  return a;
}

std::vector<SaveDialogOptions> ScriptedDialogs::saved() const {
  std::lock_guard<std::mutex> lk(mu_);
  return saved_;
}

}  // namespace q

// A dialog provider that answers from a script: for tests and the browser-test harness.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace q {

class ScriptedDialogs : public DialogProvider {
 public:
  using Answer = std::optional<std::vector<std::string>>;

  // Answers are used in order; with none left the dialog is cancelled.
  void push(Answer answer);
  std::optional<std::vector<std::string>> openFiles(const OpenDialogOptions& opts) override;
  // The options of every dialog opened so far.
  std::vector<OpenDialogOptions> opened() const;

  // Save dialogs take their own answers, in order; with none left the dialog is cancelled.
  void pushSave(std::optional<std::string> answer);
  std::optional<std::string> saveFile(const SaveDialogOptions& opts) override;
  std::vector<SaveDialogOptions> saved() const;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<OpenDialogOptions> opened_;
  std::deque<std::optional<std::string>> saveAnswers_;
  std::vector<SaveDialogOptions> saved_;
};

}  // namespace q

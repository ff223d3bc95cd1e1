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

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<OpenDialogOptions> opened_;
};

}  // namespace q

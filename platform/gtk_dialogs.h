// The GTK file chooser behind DialogProvider. A call from a worker thread runs the dialog on the
// main thread and waits for the user.
#pragma once

#include <string>

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace q {

class GtkDialogProvider final : public DialogProvider {
 public:
  // `parent` (may be null) is the window the dialog stays above; it must outlive the provider's
  // use on the main thread, which the window shell guarantees by closing the loop first.
  explicit GtkDialogProvider(GtkWindow* parent) : parent_(parent) {}
  std::optional<std::vector<std::string>> openFiles(const OpenDialogOptions& opts) override;
  std::optional<std::string> saveFile(const SaveDialogOptions& opts) override;

 private:
  GtkWindow* parent_;
};

// "*.mp4" -> "*.[mM][pP]4": the chooser's patterns are case-sensitive, file names here are not
// expected to be.
std::string caseInsensitivePattern(const std::string& pattern);

}  // namespace q

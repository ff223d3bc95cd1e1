// File dialogs. The window shell provides the GTK file chooser; tests script the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace q {

struct FileFilter {
  std::string name;                   // "视频文件 (*.mp4, ...)"
  std::vector<std::string> patterns;  // "*.mp4", ...
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool showHidden = false;
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultName;    // proposed file name
  std::string defaultFolder;  // empty: the chooser's own choice
  std::vector<FileFilter> filters;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen paths; empty when the user cancelled; none when the dialog failed.
  virtual std::optional<std::vector<std::string>> openFiles(const OpenDialogOptions& opts) = 0;
  // The path to write (an existing file only once the user confirmed replacing it); "" when the
  // user cancelled; none when the dialog failed.
  virtual std::optional<std::string> saveFile(const SaveDialogOptions& opts) = 0;
};

}  // namespace q

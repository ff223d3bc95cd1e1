/*
 * Runs the open-file dialogs through the window's dialog service and shapes the chosen paths into
 * JSON for the page. The picking operations all pass through choose, which folds a cancel, a
 * failure and a missing window into an empty list; the callers report that as cancelled. The two
 * file manager calls reject a blank path and otherwise hand over to the platform.
 */
#include "shell/dialogs.h"

#include "platform/dialogs.h"
#include "platform/opener.h"
#include "shell/app.h"
#include "shell/text.h"

namespace q {

namespace {

FileFilter videoFilter() {
  // The label repeats the patterns for the user to read, so a new extension belongs in both
  // places.
  return {"视频文件 (*.mp4, *.mkv, *.avi, *.mov, *.webm, *.flv, *.wmv)",
          {"*.mp4", "*.mkv", "*.avi", "*.mov", "*.webm", "*.flv", "*.wmv"}};
}

FileFilter imageFilter() {
  return {"图片文件 (*.jpg, *.jpeg, *.png, *.webp, *.bmp)", {"*.jpg", "*.jpeg", "*.png", "*.webp", "*.bmp"}};
}

// The chosen paths; empty for a cancel, a failure or no window.
std::vector<std::string> choose(App& app, const std::string& title, FileFilter filter, bool multiple) {
  auto ctx = app.windowContext();
  if (!ctx || !ctx->dialogs) return {};
  OpenDialogOptions o;
  o.title = title;
  o.filters = {std::move(filter)};
  o.multiple = multiple;
  o.showHidden = false;
  auto chosen = ctx->dialogs->openFiles(o);
  if (!chosen) return {};
  std::vector<std::string> out;
  // Empty paths are dropped before the count is cut to one, so an empty first entry cannot
  // displace a real choice.
  for (auto& p : *chosen)
    if (!p.empty()) out.push_back(std::move(p));
  if (!multiple && out.size() > 1) out.resize(1);
  return out;
}

json multi(App& app, const std::string& title, FileFilter filter) {
  auto paths = choose(app, title, std::move(filter), true);
  // Both outcomes carry "paths", so the page can read the list without looking at "cancelled"
  // first.
  if (paths.empty()) return {{"cancelled", true}, {"paths", json::array()}};
  return {{"cancelled", false}, {"paths", paths}};
}

}  // namespace

std::optional<std::string> chooseOneFile(App& app, const std::string& title, FileFilter filter) {
  auto paths = choose(app, title, std::move(filter), false);
  if (paths.empty()) return std::nullopt;
  return paths[0];
}

json SelectVideoFile(App& app) {
  auto paths = choose(app, "选择视频原片", videoFilter(), false);
  if (paths.empty()) return {{"cancelled", true}};
  return {{"cancelled", false}, {"path", paths[0]}};
}

json SelectVideoFiles(App& app) { return multi(app, "选择视频素材", videoFilter()); }

json SelectImageFiles(App& app) { return multi(app, "选择剧照图片", imageFilter()); }

Status OpenInExplorer(const std::string& path) {
  // Trimming serves the test alone; the path is passed on as given, since spaces can be part of a
  // name.
  if (trimSpace(path).empty()) return Status(Error("路径为空"));
  return openFolder(path);
}

Status RevealFileInExplorer(const std::string& path) {
  if (trimSpace(path).empty()) return Status(Error("路径为空"));
  return revealFile(path);
}

}  // namespace q

/*
 * Opens the project folder, names files in it for writing, and checks stored text against a size
 * bound and a kind of JSON value. The write check and the reader use the same StoreShape, so a
 * text the one lets through is of a kind and size the other takes.
 */
#include "writing/store.h"

#include "core/file_recovery.h"
#include "core/files.h"
#include "shell/projects.h"

namespace q {

Result<BeneathPath> projectFolderOf(const std::string& projectDir, MakeFolders make) {
  if (projectDir.empty()) return Error("缺少项目目录");
  return projectPlace(projectDir, {}, make);
}

// Tells refusals by their message text, so a change of wording where they are made must be
// repeated here.
bool isPlaceRefusal(const Error& e) {
  const std::string& m = e.message();
  return m == "缺少项目目录" || m.rfind("非法的", 0) == 0 || m.find("目录中的链接不可使用: ") != std::string::npos;
}

Result<BeneathPath> fileToWrite(Result<BeneathPath> folder, const std::string& name) {
  if (!folder.ok()) {
    const std::string& why = folder.error().message();
    // A message that already carries the prefix is passed on, so it never appears twice.
    if (isPlaceRefusal(folder.error()) || why.rfind("创建目录失败: ", 0) == 0) return folder.error();
    return Error("创建目录失败: " + why);
  }
  return folder->below(name);
}

std::optional<std::string> oversizedText(std::size_t size, std::size_t maxBytes) {
  if (size <= maxBytes) return std::nullopt;
  return "文件过大（上限 " + sizeText(maxBytes) + "）";
}

std::optional<std::string> unstorableText(std::string_view text, const StoreShape& shape) {
  // Size comes first, so an overlong text is never parsed.
  if (auto big = oversizedText(text.size(), shape.maxBytes)) return big;
  std::string why;
  auto value = parseJson(text, &why);
  if (!value) return why;
  if (!shape.accepts(*value)) return std::string("the text is not ") + shape.name;
  return std::nullopt;
}

Result<std::optional<ShapedRead>> readShapedStore(const BeneathPath& file, const StoreShape& shape) {
  std::optional<json> value;
  auto read = readStore(
      file,
      [&](std::string_view text) {
        // The parsed value is kept, which spares a second parse once the text is accepted.
        value = parseJson(text);
        return value && shape.accepts(*value);
      },
      shape.maxBytes);
  if (!read.ok()) return read.error();
  if (!read->text) return std::optional<ShapedRead>();
  return std::optional<ShapedRead>(ShapedRead{std::move(*read->text), std::move(*value)});
}

}  // namespace q

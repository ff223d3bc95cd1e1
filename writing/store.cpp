#include "writing/store.h"

#include "core/file_recovery.h"
#include "shell/projects.h"

namespace q {

std::optional<std::string> projectDirError(const std::string& projectDir) {
  if (projectDir.empty()) return std::string("缺少项目目录");
  if (!isInsideProjectsDir(projectDir)) return std::string("非法的项目目录路径");
  return std::nullopt;
}

std::optional<std::string> unstorableText(std::string_view text, const StoreShape& shape) {
  std::string why;
  auto value = parseJson(text, &why);
  if (!value) return why;
  if (!shape.accepts(*value)) return std::string("the text is not ") + shape.name;
  return std::nullopt;
}

Result<std::optional<ShapedRead>> readShapedStore(const std::filesystem::path& file, const StoreShape& shape) {
  std::optional<json> value;
  auto read = readStore(file, [&](std::string_view text) {
    value = parseJson(text);
    return value && shape.accepts(*value);
  });
  if (!read.ok()) return read.error();
  if (!read->text) return std::optional<ShapedRead>();
  return std::optional<ShapedRead>(ShapedRead{std::move(*read->text), std::move(*value)});
}

}  // namespace q

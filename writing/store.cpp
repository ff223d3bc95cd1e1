#include "writing/store.h"

#include "core/file_recovery.h"
#include "shell/projects.h"

namespace q {

Result<std::filesystem::path> projectFileOf(const std::string& projectDir, const std::string& name) {
  if (projectDir.empty()) return Error("缺少项目目录");
  return projectPath(projectDir, name);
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

// What the writing files share: the check of the project folder the page hands over, and the
// reads and checks of stores whose text the page composes whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace q {

// The file `name` of the project folder the page handed over (the folder itself without a name),
// through the project check; the failure says "缺少项目目录" when the folder is empty,
// "非法的项目目录路径" when it does not resolve inside projects/, and names the link when the
// file is one.
Result<std::filesystem::path> projectFileOf(const std::string& projectDir, const std::string& name = "");

// The values a store's reader takes; `name` says what they are, for refusals.
struct StoreShape {
  bool (*accepts)(const json& value);
  const char* name;  // "a JSON object"
};

// Why `text` may not be stored where the reader takes only `shape` (nested past the decoder's
// cap, not JSON, another kind of value), or none.
std::optional<std::string> unstorableText(std::string_view text, const StoreShape& shape);

struct ShapedRead {
  std::string text;
  json value;
};
// One read of a store of `shape`, under the caller's StoreLock: the text and its value when the
// file holds that shape; none when it is missing or was set aside as damaged (a new store begins,
// and the set-aside listener is told); an error when it cannot be read, the file left as it is.
Result<std::optional<ShapedRead>> readShapedStore(const std::filesystem::path& file, const StoreShape& shape);

}  // namespace q

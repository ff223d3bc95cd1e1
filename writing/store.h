// What the writing files share: the check of the project folder the page hands over, and the
// reads and checks of stores whose text the page composes whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

// The project folder the page handed over, held open (shell/projects.h): work through its
// path(), name it by its shown(). The failure says "缺少项目目录" when the folder text is empty,
// "非法的项目目录路径" when it is not one, and names a link in its parts. With `make` None, a
// projects folder that is not there yet is an error of kind NotFound: nothing is stored there.
Result<BeneathPath> projectFolderOf(const std::string& projectDir, MakeFolders make = MakeFolders::None);

// Whether a place was refused for what it is (an empty or foreign folder text, a link on the way
// or at the name) rather than for a failure to make or open it.
bool isPlaceRefusal(const Error& e);

// The file `name` of a store's folder (`folder`, asked with MakeFolders::All), for a write: a
// folder that cannot be made is "创建目录失败: " and the cause; a refusal is as it stands.
Result<BeneathPath> fileToWrite(Result<BeneathPath> folder, const std::string& name);
// For a read or a change, fileIfThere (core/beneath.h).

// The values a store's reader takes; `name` says what they are, for refusals. The reader takes a
// file of at most `maxBytes` (the kind's own bound), so a write refuses a longer text.
struct StoreShape {
  bool (*accepts)(const json& value);
  const char* name;  // "a JSON object"
  std::size_t maxBytes;
};

// Why a text of `size` bytes may not be written where the reader takes at most `maxBytes`
// ("文件过大（上限 64 MB）"), or none.
std::optional<std::string> oversizedText(std::size_t size, std::size_t maxBytes);

// Why `text` may not be stored where the reader takes only `shape` (longer than its bound, nested
// past the decoder's cap, not JSON, another kind of value), or none.
std::optional<std::string> unstorableText(std::string_view text, const StoreShape& shape);

struct ShapedRead {
  std::string text;
  json value;
};
// One read of a store of `shape`, under the caller's StoreLock: the text and its value when the
// file holds that shape; none when it is missing or was set aside as damaged (a new store begins,
// and the set-aside listener is told); an error when it cannot be read, the file left as it is
// (a FIFO, device, socket or folder at its name, or a file over the bound, is refused at once).
Result<std::optional<ShapedRead>> readShapedStore(const BeneathPath& file, const StoreShape& shape);

}  // namespace q

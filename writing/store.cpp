#include "writing/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "shell/projects.h"

namespace q {

std::optional<std::string> projectDirError(const std::string& projectDir) {
  if (projectDir.empty()) return std::string("缺少项目目录");
  if (!isInsideProjectsDir(projectDir)) return std::string("非法的项目目录路径");
  return std::nullopt;
}

Result<std::optional<std::string>> readIfExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto bytes = readFile(path);
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// Escapes on the way out (piece by piece, through htmlEscapeJsonText), so a 10 MB file is never
// held twice as text.
class HtmlSafeOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit HtmlSafeOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    const std::string_view piece(s, n);
    if (piece.find_first_of("<>&") == std::string_view::npos) out_.append(piece);
    else out_ += htmlEscapeJsonText(piece);
  }

 private:
  std::string& out_;
};

}  // namespace

void dumpIndentedHtmlSafe(const json& j, std::string& out) {
  nlohmann::detail::serializer<json> s(std::make_shared<HtmlSafeOutput>(out), ' ', json::error_handler_t::replace);
  s.dump(j, true, false, 2);
}

}  // namespace q

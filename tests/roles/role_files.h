// Files the roles tests share: the generated test films and folder listings.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace q::testing {

// A film made by tests/fixtures/make_role_films.sh.
inline std::string film(const std::string& name) { return std::string(QUIMBREL_ROLE_FILMS) + "/" + name; }

// Names of the entries of `dir` (none when it is missing).
inline std::set<std::string> filesIn(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace q::testing

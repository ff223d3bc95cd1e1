/*
 * Gives roles without a code a random four-character one that is unused in the list, and tests
 * whether a text has that form.
 */
#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "roles/face_quality.h"

namespace q {

RandomIndex processRandom() {
  return [](std::uint32_t n) -> std::uint32_t {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lk(mu);
    // n must be at least 1, since the unsigned n - 1 would wrap at 0. The lock guards the
    // generator shared by all callers.
    return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(gen));
  };
}

void assignUniqueRoleCodes(std::vector<RoleCluster>& roles, const RandomIndex& rnd) {
  std::set<std::string> used;
  // Collected first, so a new code cannot match one held further down the list.
  for (const auto& r : roles)
    if (!r.RoleCode.empty()) used.insert(r.RoleCode);
  const std::string alphabet = kRoleCodeAlphabet;
  const auto n = static_cast<std::uint32_t>(alphabet.size());
  for (auto& r : roles) {
    if (!r.RoleCode.empty()) continue;
    std::string code;
    do {
      code.clear();
      for (int i = 0; i < 4; ++i) code += alphabet[rnd(n)];
    } while (used.count(code) != 0);
    used.insert(code);
    r.RoleCode = code;
  }
}

bool isRoleCodeText(std::string_view code) {
  if (code.size() != 4) return false;
  const std::string_view alphabet = kRoleCodeAlphabet;
  return std::all_of(code.begin(), code.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

}  // namespace q

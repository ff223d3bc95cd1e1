// One round of operations while a FolderSwapper swaps `folder` for a link to `outside` and back.
// An operation that makes its folder while the swapper holds the real one aside leaves two
// folders, and the swapper cannot go on (its rename back fails); so each round starts its own
// swapper, waits for its first swap, and at the end puts the real folder back in place of one
// the round made.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "tests/support/link_swap.h"

namespace q::testing {

inline void swappingRound(const std::filesystem::path& folder, const std::filesystem::path& outside,
                          const std::function<void()>& operations) {
  {
    testing_support::FolderSwapper swapper(folder, outside);
    while (swapper.rounds() < 1) std::this_thread::yield();
    operations();
  }
  std::filesystem::path aside = folder;
  aside += ".swapped-aside";
  std::error_code ec;
  if (std::filesystem::exists(aside, ec)) {
    std::filesystem::remove_all(folder, ec);
    std::filesystem::rename(aside, folder, ec);
  }
}

}  // namespace q::testing

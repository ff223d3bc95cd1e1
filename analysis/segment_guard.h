// One holder at a time per (project code, segment index): the temporary clip names of a segment's
// re-runs depend only on its index, and a re-cut deletes a piece file another call may be
// writing. The thread that holds a segment passes through its own nested guards.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/context.h"

namespace q {

class SegmentGuard {
 public:
  // Waits for the segment unless `ctx` ends first (none then).
  static std::optional<SegmentGuard> acquire(const ContextPtr& ctx, const std::string& projectCode, int segment);
  SegmentGuard(SegmentGuard&& o) noexcept : key_(std::move(o.key_)), owns_(o.owns_) { o.owns_ = false; }
  SegmentGuard& operator=(SegmentGuard&&) = delete;
  SegmentGuard(const SegmentGuard&) = delete;
  ~SegmentGuard();

 private:
  SegmentGuard(std::pair<std::string, int> key, bool owns) : key_(std::move(key)), owns_(owns) {}
  std::pair<std::string, int> key_;
  bool owns_ = false;  // false for a nested guard of the holding thread
};

}  // namespace q

/*
 * Answers a request for a window shell with an error Status.
 */
#include "platform/window.h"

namespace q {

Status runWindowShell(const OperationRegistry&, const WindowHooks&) {
  return Status(Error("this build has no window shell"));
}

}  // namespace q

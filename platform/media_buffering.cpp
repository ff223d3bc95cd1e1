/*
 * Copies the table's settings into the process environment, replacing a variable that is unset or
 * set to an empty string.
 */
#include "platform/media_buffering.h"

#include <cstdlib>
#include <string>

namespace q {

void applyWebViewMediaEnvironment() {
  for (const auto& [name, value] : kWebViewMediaEnvironment) {
    const std::string n(name);
    if (const char* set = std::getenv(n.c_str()); set != nullptr && *set != '\0') continue;
    ::setenv(n.c_str(), std::string(value).c_str(), 1);
  }
}

}  // namespace q

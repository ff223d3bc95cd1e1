/*
 * Holds the one settings object shared by the whole process.
 */
#include "library/settings.h"

#include <ctime>

namespace q {

// Built on first use, once even if threads race; later field access takes no lock.
LibrarySettings& librarySettings() {
  static LibrarySettings s;
  return s;
}

}  // namespace q

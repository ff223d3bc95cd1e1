// Linked only into quimbrel-demo, the window `make demo` opens: the program's own shell/main.cpp
// with loopback http allowed for downloads and the release check, as the harness allows it for
// the browser tests, since the demo's stand-in service is plain http on 127.0.0.1.
#include "library/settings.h"

namespace {

const bool kLoopbackAllowed = (q::librarySettings().allowLoopbackHttp = true);

}  // namespace

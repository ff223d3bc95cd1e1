// How far ahead the web view's media pipeline buffers a film served over HTTP. WebKit's download
// buffer holds 100 KB by default, a twentieth of a second of a 16 Mbit/s film: it counts as full at
// once, so playback begins on almost nothing and runs dry, and the full buffer makes WebKit's
// source drop its request and open a new one each time (a second or more apiece). With room for
// its default five seconds, playback begins once they are buffered and rides out the reopening.
#pragma once

#include <string_view>
#include <utility>

namespace q {

// Variables read by WebKit's media player as it builds its pipeline, and the values the window
// gives them. A value the user exported stays.
inline constexpr std::pair<std::string_view, std::string_view> kWebViewMediaEnvironment[] = {
    {"WPE_SHELL_MEDIA_DISK_CACHE_SIZE_BYTES", "67108864"},  // 64 MiB, five seconds at ~100 Mbit/s
};

// Sets the variables above that are not set. Call at the very start of main, before any thread
// or web process starts (they inherit the environment).
void applyWebViewMediaEnvironment();

}  // namespace q

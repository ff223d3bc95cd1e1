// Time limits and waits of the media jobs. Process-wide and adjustable so that tests need not
// wait for them; the program never changes them.
#pragma once

#include <chrono>

namespace q {

struct MediaLimits {
  std::chrono::milliseconds cancelWait{500};       // every cancel operation waits this long
  std::chrono::milliseconds monitorInterval{500};  // output monitors of scene and shot detection
  std::chrono::milliseconds probeLimit{60000};     // ffprobe runs the original left unbounded
  std::chrono::milliseconds proxyJob{30 * 60 * 1000};
  std::chrono::milliseconds sceneJob{60 * 60 * 1000};
  std::chrono::milliseconds shotsJob{10 * 60 * 1000};
  std::chrono::milliseconds segmentJob{30 * 60 * 1000};
  // Each back-end look-up of a piece's scene split (the film, the piece's times).
  std::chrono::milliseconds backendLookup{15000};
};

MediaLimits& mediaLimits();

}  // namespace q

// Time limits and pool size of the export jobs. Process-wide and adjustable so that tests and
// benchmarks need not wait for them; the program never changes them.
#pragma once

#include <chrono>

namespace q {

struct ExportLimits {
  std::chrono::milliseconds cancelWait{300};             // the cancel operations wait this long
  std::chrono::milliseconds cropLimit{6 * 3600 * 1000};  // one crop run
  std::chrono::milliseconds pieceLimit{3600 * 1000};     // one clip piece
  std::chrono::milliseconds joinLimit{6 * 3600 * 1000};  // the final join with music
  std::chrono::milliseconds probeLimit{60 * 1000};       // a probe or a trial encode
  int poolSize = 0;                                      // pieces rendered at once; 0 = by CPUs
  int encoderThreads = -1;                               // per piece; -1 = by CPUs and pool, 0 = the encoder's
  bool montagePasses = false;                            // montage: a pass per track kind (comparisons only)
};

ExportLimits& exportLimits();

// Pieces rendered at once for `pieces` pieces.
int clipPoolSize(int pieces);
// Encoder threads of one piece when `pieces` pieces share the pool (0: the encoder's own choice).
int clipEncoderThreads(int pieces);

}  // namespace q

// Scheduling hints for threads that examine frames while an ffmpeg run is still writing them.
#pragma once

namespace q {

// The nice value added to a frame-examining thread, enough for the lowest priority: the ffmpeg run
// it keeps up with comes first, and the examination takes the processors that run leaves (a
// middle value still cost the sampling a third more time on a busy machine).
inline constexpr int kExamineNiceSteps = 19;

// The steps a frame-examining thread takes: kExamineNiceSteps, unless the tests' setting
// QUIMBREL_TEST_EXAMINE_NICE (0 to 19) says otherwise. Tests share the machine with other tests,
// and behind them a thread at the lowest priority waits for minutes instead of seconds.
int examineNiceSteps();

// Lowers the calling thread's scheduling priority by `steps` nice steps (at most to the lowest);
// only this thread, and threads it starts later, are affected. Nothing happens where the system
// cannot do this per thread; a failure is ignored, since it changes only timing.
void lowerThisThreadPriority(int steps = examineNiceSteps());

// The calling thread's nice value (0 where not known).
int thisThreadNice();

}  // namespace q

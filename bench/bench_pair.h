// The fair anchor of a step that examines frames while ffmpeg writes them: the bare ffmpeg command
// and the same examination (bench_frame_examiner) as two processes side by side over the same
// frames. The examiner is started and set up first; the clock runs from the ffmpeg start until both
// have ended. Each program's processor time comes from its own rusage.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace q::bench {

struct PairTimes {
  double seconds = 0;        // ffmpeg start to the later end of the two
  double ffmpegSeconds = 0;  // ffmpeg start to its end
  double ffmpegCpu = 0;      // processor seconds, user and system
  double examinerCpu = 0;
  std::string examinerSays;  // the examiner's last line
  bool ok = false;
};

// Both sides of a comparison are reported as medians of their rounds; 0 for none.
inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace detail {

inline double cpuSeconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace detail

inline PairTimes runPair(std::vector<std::string> ffmpeg, std::vector<std::string> examiner) {
  using Clock = std::chrono::steady_clock;
  PairTimes t;
  int toExaminer[2], fromExaminer[2];
  if (::pipe2(toExaminer, O_CLOEXEC) != 0 || ::pipe2(fromExaminer, O_CLOEXEC) != 0) return t;
  posix_spawn_file_actions_t ea;
  posix_spawn_file_actions_init(&ea);
  posix_spawn_file_actions_adddup2(&ea, toExaminer[0], 0);
  posix_spawn_file_actions_adddup2(&ea, fromExaminer[1], 1);
  pid_t examinerPid = 0;
  auto eargv = detail::argvOf(examiner);
  const bool started = posix_spawn(&examinerPid, eargv[0], &ea, nullptr, eargv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&ea);
  ::close(toExaminer[0]);
  ::close(fromExaminer[1]);
  FILE* said = ::fdopen(fromExaminer[0], "r");
  char line[256];
  bool ready = false;
  while (started && std::fgets(line, sizeof line, said) != nullptr) {
    if (std::string(line) == "ready\n") {
      ready = true;
      break;
    }
  }
  if (!ready) {
    ::close(toExaminer[1]);
    std::fclose(said);
    if (started) ::waitpid(examinerPid, nullptr, 0);
    return t;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto fargv = detail::argvOf(ffmpeg);
  const auto t0 = Clock::now();
  pid_t ffmpegPid = 0;
  int ffStatus = -1, exStatus = -1;
  struct rusage ru {};
  if (posix_spawnp(&ffmpegPid, fargv[0], &fa, nullptr, fargv.data(), environ) == 0 &&
      ::wait4(ffmpegPid, &ffStatus, 0, &ru) == ffmpegPid) {
    t.ffmpegSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t.ffmpegCpu = detail::cpuSeconds(ru);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The run has ended: the examiner takes its last look and finishes what it found.
  ::close(toExaminer[1]);
  while (std::fgets(line, sizeof line, said) != nullptr) t.examinerSays = line;
  std::fclose(said);
  if (::wait4(examinerPid, &exStatus, 0, &ru) == examinerPid) t.examinerCpu = detail::cpuSeconds(ru);
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  while (!t.examinerSays.empty() && t.examinerSays.back() == '\n') t.examinerSays.pop_back();
  t.ok = WIFEXITED(ffStatus) && WEXITSTATUS(ffStatus) == 0 && WIFEXITED(exStatus) && WEXITSTATUS(exStatus) == 0;
  return t;
}

}  // namespace q::bench

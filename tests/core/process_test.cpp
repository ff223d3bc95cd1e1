/*
 * Runs real child processes, many of them the helper program named by kHelper, and checks how
 * runProcess, spawnDetached and spawnTracked report what became of them. A typical test fills a
 * ProcessOptions, blocks in runProcess until the child is dealt with, then reads the result's end
 * and the details that go with it. Where a grandchild matters, its pid travels through a file that
 * readPid polls. Tests that kill the calling program or lower its limits fork first, so the test
 * process stays as it was. The rest covers refused thread starts and the trimming of tool output.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process.h"
#include "tests/support/descriptors.h"
#include "core/thread_start.h"
#include "tests/support/waits.h"

using namespace q;
using namespace std::chrono_literals;
using q::testing_support::eventually;
using q::testing_support::processGone;
using q::testing_support::DescriptorsUsedUp;

namespace {
const std::string kHelper = QUIMBREL_TEST_HELPER;

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as alive
// here, so this can show that a process started but not that it ended.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The pid a helper wrote to `file`, once it has (-1 if it never did within the work bound).
pid_t readPid(const std::string& file) {
  pid_t pid = -1;
  (void)eventually([&] {
    // Opened anew on each try, because the helper may not have created the file yet. A missing or
    // empty file fails the extraction and the polling goes on.
    std::ifstream f(file);
    int read = 0;
    if (!(f >> read) || read <= 0) return false;
    pid = read;
    return true;
  });
  return pid;
}
}  // namespace

TEST(ProcessRunner, CapturesBothStreamsAndExitStatus) {
  ProcessOptions o;
  // The two streams get different texts, so output that landed in the wrong one would show. A
  // status of 3 is still a normal exit: end is Exited while ok() is false.
  o.argv = {kHelper, "--out", "hello", "--err", "warn", "--exit", "3"};
  auto r = runProcess(o);
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "warn");
  EXPECT_EQ(r.describe(), "exit status 3");
  EXPECT_FALSE(r.ok());
}

TEST(ProcessRunner, ArgumentsAreNeverShellWords) {
  ProcessOptions o;
  // A shell anywhere on the way would expand or split this text. Getting it back byte for byte
  // shows that each argv element reaches the program as one argument.
  o.argv = {kHelper, "--out", "$(echo no) ; rm -rf x | `id`"};
  auto r = runProcess(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "$(echo no) ; rm -rf x | `id`");
}

TEST(ProcessRunner, DrainsLargeOutputOnBothPipes) {
  ProcessOptions o;
  // 4 MiB is far more than a pipe holds by default on Linux (64 KiB). If the runner read one pipe
  // to its end before touching the other, the child could block writing to the second; the 20 s
  // limit turns such a deadlock into a failure.
  o.argv = {kHelper, "--flood", "4194304"};
  o.timeout = 20s;
  auto r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_GE(r.out.size(), 4194304u);
  EXPECT_GE(r.err.size(), 4194304u);
}

TEST(ProcessRunner, StdinWorkdirEnvAndLines) {
  auto dir = std::filesystem::temp_directory_path();
  ProcessOptions o;
  // The order of the arguments is the order of the output: folder, newline, v1, carriage return,
  // then stdin "a\nb". The four lines expected below show that a lone \r ends a line too, and that
  // the last line is delivered without a terminator.
  o.argv = {kHelper, "--pwd", "--out", "\n", "--env", "QUIMBREL_T", "--out", "\r", "--echo-stdin"};
  o.workDir = dir.string();
  o.envSet["QUIMBREL_T"] = "v1";
  o.stdinData = "a\nb";
  std::vector<std::string> lines;
  o.onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.describe();
  ASSERT_EQ(lines.size(), 4u);
  // The temporary folder may be reached through a symlink, so its resolved path is what the
  // child's answer is compared with.
  EXPECT_EQ(lines[0], std::filesystem::canonical(dir).string());
  EXPECT_EQ(lines[1], "v1");
  EXPECT_EQ(lines[2], "a");
  EXPECT_EQ(lines[3], "b");
}

TEST(ProcessRunner, StartFailureIsToldApart) {
  ProcessOptions o;
  o.argv = {"/nonexistent/tool"};
  auto r = runProcess(o);
  EXPECT_EQ(r.end, ProcessEnd::StartFailed);
  EXPECT_NE(r.startError.find("/nonexistent/tool"), std::string::npos);
  EXPECT_TRUE(r.programMissing);

  // Only a program that is not there is missing: a folder to work in that is gone, or a table
  // without a free descriptor (whichever step ran out), is not.
  o.argv = {"true"};
  o.workDir = "/nonexistent/folder";
  r = runProcess(o);
  EXPECT_EQ(r.end, ProcessEnd::StartFailed);
  EXPECT_FALSE(r.programMissing);
  // Cleared so that the rounds below can fail for want of descriptors alone, not because of the
  // folder.
  o.workDir.clear();
  // At least two are left: the sanitizer checks memory through a pipe of its own.
  for (int leave : {2, 3, 4}) {
    DescriptorsUsedUp full(leave);
    ASSERT_TRUE(full.full());
    r = runProcess(o);
    EXPECT_EQ(r.end, ProcessEnd::StartFailed) << leave;
    EXPECT_FALSE(r.programMissing) << leave;
    // rfind from position 0 is a prefix test: the text must begin with the "too many open files"
    // reason.
    EXPECT_TRUE(r.describe().rfind("打开的文件过多: ", 0) == 0) << r.describe();
  }
}

TEST(ProcessRunner, CancelKillsTheWholeGroupEvenIfAChildIgnoresSigterm) {
  auto pidFile = std::filesystem::temp_directory_path() / ("q-child-" + std::to_string(::getpid()));
  // A file left by an earlier run with the same pid would make readPid return at once with the pid
  // of some other process.
  std::filesystem::remove(pidFile);
  auto [ctx, cancel] = withCancel(background());
  ProcessOptions o;
  o.argv = {kHelper, "--ignore-term", "--child-pid-file", pidFile.string(), "--sleep-ms", "60000"};
  o.ctx = ctx;
  // runProcess blocks this thread, so the cancel has to come from another. It waits for the pid
  // file first, so the grandchild exists when the group is killed. The init capture copies cancel
  // because a structured binding cannot be captured by a lambda before C++20.
  std::thread canceller([&, c = cancel] {
    readPid(pidFile.string());
    c();
  });
  const auto t0 = Clock::now();
  auto r = runProcess(o);
  // Joined before any assertion that can return early: destroying a thread that is still joinable
  // ends the whole test program.
  canceller.join();
  EXPECT_EQ(r.end, ProcessEnd::Cancelled);
  EXPECT_EQ(r.describe(), "context canceled");
  // The helper would sleep for 60 s, so ending within 10 s means it was killed and not waited out.
  EXPECT_LT(Clock::now() - t0, 10s);
  pid_t child = readPid(pidFile.string());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processGone(child)) << "grandchild " << child << " survived";
  std::filesystem::remove(pidFile);
}

TEST(ProcessRunner, TimeLimitEndsTheRunAsTimedOut) {
  ProcessOptions o;
  o.argv = {kHelper, "--ignore-term", "--sleep-ms", "60000"};
  o.timeout = 150ms;
  const auto t0 = Clock::now();
  auto r = runProcess(o);
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
  EXPECT_TRUE(r.toError().is(ErrorKind::Timeout));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(ProcessRunner, ExitedChildWhoseGrandchildHoldsThePipesStillReturns) {
  auto pidFile = std::filesystem::temp_directory_path() / ("q-orphan-" + std::to_string(::getpid()));
  std::filesystem::remove(pidFile);
  ProcessOptions o;
  // The helper prints and exits, but the child it started still holds the inherited pipe ends.
  // Waiting for end of file alone would then last as long as that child, up to the 30 s limit.
  o.argv = {kHelper, "--child-pid-file", pidFile.string(), "--out", "done"};
  o.timeout = 30s;
  const auto t0 = Clock::now();
  auto r = runProcess(o);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "done");
  EXPECT_LT(Clock::now() - t0, 10s);
  pid_t child = readPid(pidFile.string());
  if (child > 0) {
    EXPECT_TRUE(processGone(child));
  }
  std::filesystem::remove(pidFile);
}

TEST(ProcessRunner, SignalDeathIsReported) {
  ProcessOptions o;
  o.argv = {kHelper, "--kill-self"};
  auto r = runProcess(o);
  EXPECT_EQ(r.end, ProcessEnd::Signaled);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(SpawnDetached, StartsAndReportsExecFailures) {
  EXPECT_TRUE(spawnDetached({kHelper, "--exit", "0"}).ok());
  auto st = spawnDetached({"/nonexistent/opener", "x"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("/nonexistent/opener"), std::string::npos);
}

// A program killed outright takes its running tools with it: nothing keeps writing for it.
TEST(ProcessRunner, ChildEndsWhenTheProgramIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The program to be killed has to be a separate process, with the test as its parent and the
  // tool as its grandchild.
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(fds[0]);
    ProcessOptions o;
    // exec puts sleep in the shell's place under the same pid, so the number echoed is the pid of
    // the tool that keeps running.
    o.argv = {"sh", "-c", "echo $$; exec sleep 120"};
    // The callback runs while runProcess is still busy with the tool, which is the only moment the
    // pid can be passed on. The line comes without its newline, so one is added for the reader
    // below to stop at.
    o.onStdoutLine = [&](std::string_view line) {
      const std::string text = std::string(line) + "\n";
      (void)!::write(fds[1], text.data(), text.size());
    };
    (void)runProcess(o);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
  ::close(fds[0]);
  const pid_t tool = static_cast<pid_t>(std::stol(got));
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(alive(tool));
  // SIGKILL cannot be caught, so the program gets no chance to clean up. Whatever ends the tool
  // must have been arranged before this point.
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  // Gone, or a zombie waiting for init to reap it.
  auto ended = [&] {
    // The tool is no child of this process, so waitpid cannot be used on it. The line begins like
    // "1234 (sleep) S": the third word is the state, and a file that cannot be read means the
    // process is gone.
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(eventually(ended));
}

// A thread the system will not give runs nothing, says why, and holds off no other kind.
TEST(ThreadStart, ARefusedStartRunsNothingAndSaysWhy) {
  const std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  std::atomic<int> ran{0};
  auto count = [&] { ++ran; };
  {
    // The 1 lets one "counted" start through and refuses those after it, until the scope ends.
    RefusedThreadStarts refuse("counted", 1);
    EXPECT_TRUE(startThread("counted", count).ok());
    const Status second = startThread("counted", count);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), reason);
    EXPECT_TRUE(startThread("another", count).ok());
    EXPECT_EQ(refuse.refused(), 1);
  }
  EXPECT_TRUE(startThread("counted", count).ok());
  // Three of the four starts run: the first, "another" and the one after the scope. The lambda
  // holds ran by reference, so this wait also keeps it in scope until they have counted.
  EXPECT_TRUE(eventually([&] { return ran >= 3; }));
  EXPECT_EQ(ran, 3);
}

// A child that nothing could watch would never be reaped: it is ended and the start fails.
TEST(ThreadStart, AChildWithoutItsWatcherIsEndedAndReaped) {
  RefusedThreadStarts refuse("process watch");
  auto child = spawnTracked({kHelper, "--sleep-ms", "60000"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "watch " + kHelper + ": " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  // No child of this process is left, not even one waiting to be reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // A child still running would have made waitpid return 0, and a zombie its pid. Only a process
  // with no children at all gets -1 with ECHILD, so a child left over from an earlier test would
  // fail this too.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLimits, TheSoftOpenFileLimitRisesToTheHardOneAndChildrenInheritIt) {
  // In a child of its own: the limit is the whole test process's otherwise.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Soft limit 64, hard limit 4096. An unprivileged process cannot raise a lowered hard limit
    // again. Assertions made in the fork would not reach the parent, so the exit code tells which
    // step failed: 2 setting the limit, 3 raising it, 4 the child's own view.
    rlimit rl{64, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
    if (q::raiseOpenFileLimit() != 4096) ::_exit(3);
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "ulimit -n"};
    const ProcessResult r = runProcess(o);
    ::_exit(r.ok() && r.out == "4096\n" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ToolRuns, FFmpegAndFFprobeRunWithoutTheirBanner) {
  const auto dir = std::filesystem::temp_directory_path() / ("quimbrel-tool-argv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string printed;  // the arguments the program got
  } cases[] = {
      {"ffmpeg", {"-i", "a"}, "-hide_banner -i a"},
      {"ffprobe", {"-v", "error"}, "-hide_banner -v error"},
      {"ffmpeg.exe", {"-y"}, "-hide_banner -y"},
      {"ffmpeg", {"-hide_banner", "-y"}, "-hide_banner -y"},  // never twice
      {"ffmpeg-helper", {"-y"}, "-y"},                        // other programs as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto tool = dir / c.program;
    { std::ofstream(tool) << "#!/bin/sh\necho \"$@\"\n"; }
    // The stream is closed by now, which matters because Linux refuses to execute a file that is
    // still open for writing.
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    ProcessOptions o;
    // The full path is given, so the choice to add the flag has to rest on the file name at its
    // end.
    o.argv = {tool.string()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(o);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, c.printed + "\n");
  }
  std::filesystem::remove_all(dir);
}

// With a limit of 10, the 12 bytes of "无法写入" are cut after the first byte of "无". Its two
// remaining bytes are dropped as well, leaving the 9 bytes of "法写入" behind the marker.
TEST(ToolRuns, AnErrorTextKeepsTheToolsLastWords) {
  const std::string head(3000, 'h');
  // Short: trimmed only.
  EXPECT_EQ(toolOutputTail("  \n why \n"), "why");
  // Long: its end, where a tool says why it failed.
  const std::string cut = toolOutputTail(head + "\nout.mp4: No space left on device\n");
  EXPECT_EQ(cut.rfind("...(truncated head)\n", 0), 0u);
  // Exactly the limit is kept after the marker, and the final newline does not count towards it
  // because trimming comes before the cut.
  EXPECT_EQ(cut.size(), std::string("...(truncated head)\n").size() + kToolTailBytes);
  EXPECT_EQ(cut.substr(cut.size() - 32), "out.mp4: No space left on device");
  // Never inside a character: the last 10 bytes begin in the middle of "无".
  EXPECT_EQ(toolOutputTail(std::string(10, 'x') + "无法写入", 10), "...(truncated head)\n" + std::string("法写入"));
  // Lines read one by one keep the last ones.
  LineTail tail(64);
  // The argument is put in front of the text only when there is some, so a caller can append the
  // result without checking for an empty tail.
  EXPECT_EQ(tail.text("\n"), "");
  for (int i = 0; i < 1000; ++i) tail.add("frame " + std::to_string(i));
  tail.add("  ");
  tail.add("Conversion failed!");
  const std::string said = tail.text("\n");
  EXPECT_EQ(said.rfind("\n...(truncated head)\n", 0), 0u) << said;
  EXPECT_EQ(said.substr(said.size() - 18), "Conversion failed!");
  // 1 is the leading newline and 64 the limit given to the tail; the marker comes on top of that
  // limit.
  EXPECT_LE(said.size(), 1 + std::string("...(truncated head)\n").size() + 64);
}

// Stand-in for the PySceneDetect command-line program. It accepts only the two command lines the
// program uses (whole-film detection and the re-split of a rejected piece), insists on unbuffered
// output being asked for, and then behaves as the scenario file beside it says:
//   stdout  progress on the error output, the scene table on standard output (the default)
//   stderr  the same, with the table on the error output only
//   none    progress only, no table
//   fail    an error message and exit status 1
//   hang    starts a child that never ends (its pid in scenedetect.child), prints progress, waits
// Every start writes its arguments, one per line, to scenedetect.args beside it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path selfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path();
}

std::string scenario(const fs::path& dir) {
  std::ifstream f(dir / "scenedetect.scenario");
  std::string s;
  if (!(f >> s)) s = "stdout";
  return s;
}

bool matches(const std::vector<std::string>& args, const std::vector<std::string>& form) {
  if (args.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == "<video>") {
      if (args[i].empty()) return false;
    } else if (args[i] != form[i]) {
      return false;
    }
  }
  return true;
}

void progress(int pct) {
  std::fprintf(stderr, "  Detecting: %3d%%|%-10.*s| %d/200 [00:01<00:01, 120.00frames/s]\r", pct, pct / 10,
               "##########", pct * 2);
  std::fflush(stderr);
}

const char* kTable =
    "[PySceneDetect] Scene List:\n"
    "-----------------------------------------------------------------------\n"
    " | Scene # | Start Frame |  Start Time  | End Frame |   End Time   |\n"
    "-----------------------------------------------------------------------\n"
    " |      1  |           1 | 00:00:00.000 |       101 | 00:00:04.171 |\n"
    " |      2  |         101 | 00:00:04.171 |       241 | 00:00:10.000 |\n"
    " |      3  |         241 | 00:00:10.000 |       241 | 00:00:10.000 |\n"
    "-----------------------------------------------------------------------\n";

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = selfDir();
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log(dir / "scenedetect.args", std::ios::trunc);
    for (const auto& a : args) log << a << "\n";
  }
  static const std::vector<std::string> kWholeFilm = {"-i", "<video>", "-v", "info", "detect-content",
                                                      "-t", "45", "-m", "3s", "list-scenes"};
  static const std::vector<std::string> kPieceResplit = {"-i", "<video>", "-d", "2", "-b", "opencv", "-m", "30s",
                                                         "detect-content", "--threshold", "45", "list-scenes"};
  if (!matches(args, kWholeFilm) && !matches(args, kPieceResplit)) {
    std::fprintf(stderr, "scenedetect stand-in: unexpected arguments\n");
    return 2;
  }
  const char* unbuffered = std::getenv("PYTHONUNBUFFERED");
  if (unbuffered == nullptr || std::strcmp(unbuffered, "1") != 0) {
    std::fprintf(stderr, "scenedetect stand-in: PYTHONUNBUFFERED=1 missing\n");
    return 3;
  }
  if (access(args[1].c_str(), R_OK) != 0) {
    std::fprintf(stderr, "[PySceneDetect] Error: could not open %s\n", args[1].c_str());
    return 1;
  }

  const std::string mode = scenario(dir);
  std::fprintf(stderr, "[PySceneDetect] Detecting scenes...\n");
  if (mode == "fail") {
    std::fprintf(stderr, "[PySceneDetect] Error: failed to decode video\n");
    return 1;
  }
  if (mode == "hang") {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    {
      std::ofstream f(dir / "scenedetect.child", std::ios::trunc);
      f << pid << "\n";
    }
    progress(5);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    for (;;) pause();
  }
  for (int p : {10, 10, 50, 50, 100}) progress(p);
  std::fprintf(stderr, "\n[PySceneDetect] Processed 200 frames.\n");
  if (mode == "stdout") {
    std::fputs(kTable, stdout);
  } else if (mode == "stderr") {
    std::fputs(kTable, stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}

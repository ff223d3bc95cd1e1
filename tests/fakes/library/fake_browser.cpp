// Stand-in for an account browser. Writes its arguments ("argv", one a line) and its ids
// ("pid": pid, process group, session; "starts": one line per start) into the folder of
// --user-data-dir=, then acts as FAKE_BROWSER_MODE says: "sleep" (default; also starts a child in its group that writes
// "child.pid" and sleeps), "exit0" or "exit1" (at once).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--user-data-dir=", 0) == 0) dir = a.substr(16);
  }
  if (dir.empty()) return 2;
  {
    std::ofstream out(dir + "/argv");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  {
    std::ofstream out(dir + "/pid");
    out << getpid() << " " << getpgrp() << " " << getsid(0) << "\n";
  }
  std::ofstream(dir + "/starts", std::ios::app) << getpid() << "\n";
  const char* m = std::getenv("FAKE_BROWSER_MODE");
  const std::string mode = m ? m : "sleep";
  if (mode == "exit0") return 0;
  if (mode == "exit1") return 1;
  pid_t child = fork();
  if (child == 0) {
    std::ofstream(dir + "/child.pid") << getpid() << "\n";
    for (;;) pause();
  }
  for (;;) pause();
}

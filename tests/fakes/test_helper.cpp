// A small program the process tests start: it prints, sleeps, ignores signals, spawns children
// and exits as told by its arguments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Options run strictly left to right, so their order on the command line is the script: "--out hi
// --sleep-ms 500 --exit 3" prints, waits half a second and exits with 3. An argument that matches
// no option is skipped.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not take it for an option. A missing last value
    // reads as "", which atol and atoi turn into 0.
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--out") {
      std::string s = val();
      std::fwrite(s.data(), 1, s.size(), stdout);
      // Stdout into a pipe is buffered; without the flush a parent would not see the text during a
      // later sleep, and --kill-self would lose it.
      std::fflush(stdout);
    } else if (a == "--err") {
      std::string s = val();
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    } else if (a == "--flood") {  // N bytes on both streams, interleaved
      long n = std::atol(val().c_str());
      std::string block(4096, 'x');
      // Writes whole blocks, so N is rounded up: 5000 gives 8192 bytes on each stream.
      for (long done = 0; done < n; done += static_cast<long>(block.size())) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fwrite(block.data(), 1, block.size(), stderr);
      }
      std::fflush(stdout);
      std::fflush(stderr);
    } else if (a == "--sleep-ms") {
      usleep(static_cast<useconds_t>(std::atol(val().c_str()) * 1000));
    } else if (a == "--ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (a == "--child-pid-file") {
      // A child that ignores SIGTERM and sleeps long; its pid goes to the file.
      std::string file = val();
      // The child inherits stdout and stderr, so a pipe on them stays open after this process
      // exits.
      pid_t pid = fork();
      if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
      }
      FILE* f = std::fopen(file.c_str(), "w");
      if (f != nullptr) {
        std::fprintf(f, "%d\n", static_cast<int>(pid));
        std::fclose(f);
      }
    } else if (a == "--echo-stdin") {
      char buf[4096];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) (void)!write(1, buf, static_cast<size_t>(n));
    } else if (a == "--pwd") {
      char buf[4096];
      if (getcwd(buf, sizeof buf) != nullptr) std::printf("%s", buf);
      std::fflush(stdout);
    } else if (a == "--env") {
      const char* v = std::getenv(val().c_str());
      std::printf("%s", v != nullptr ? v : "<unset>");
      std::fflush(stdout);
    } else if (a == "--exit") {
      return std::atoi(val().c_str());
    } else if (a == "--kill-self") {
      // After --ignore-term this has no effect and the next option runs.
      raise(SIGTERM);
    }
  }
  return 0;
}

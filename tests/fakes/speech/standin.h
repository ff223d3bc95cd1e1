// What the two speech stand-ins share: their folder, the scenario file beside them, the argument
// log, the checks every path argument must pass, the "hang with a child" scenario, and the tone
// (tone.h).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/speech/tone.h"

namespace standin {

namespace fs = std::filesystem;

inline fs::path selfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path();
}

// The scenario file's words: the mode first, then its values.
inline std::vector<std::string> scenario(const std::string& program) {
  std::ifstream f(selfDir() / (program + ".scenario"));
  std::vector<std::string> words;
  std::string w;
  while (f >> w) words.push_back(w);
  return words;
}

inline void logArgs(const std::string& program, const std::vector<std::string>& args, bool append) {
  std::ofstream log(selfDir() / (program + ".args"), append ? std::ios::app : std::ios::trunc);
  for (const auto& a : args) log << a << "\n";
  log << "--\n";
}

[[noreturn]] inline void die(const std::string& message, int code = 2) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

// The real programs cannot open paths outside ASCII; an argument that names a missing file is
// a wrong command line.
inline void checkPath(const std::string& what, const std::string& path) {
  for (unsigned char c : path) {
    if (c >= 0x80) die("cannot open " + what + " (path is not ASCII): " + path, 1);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("missing " + what + ": " + path);
}

inline bool takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& prefix,
                      std::string& value) {
  if (i >= args.size() || args[i].rfind(prefix, 0) != 0) return false;
  value = args[i].substr(prefix.size());
  ++i;
  return true;
}

// A child that never ends (its pid in <program>.child), then this process waits forever.
[[noreturn]] inline void hang(const std::string& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  {
    std::ofstream f(selfDir() / (program + ".child"));
    f << pid << "\n";
  }
  for (;;) ::pause();
}

inline void flood(const std::string& program) {
  std::string s = "HEAD-OF-" + program + "-ERROR-OUTPUT ";
  while (s.size() < 3000) s += "error line of the stand-in with some detail\n";
  s += " TAIL-OF-ERROR-OUTPUT";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace standin

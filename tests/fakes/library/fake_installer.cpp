// Stand-in for the downloaded installer: appends its arguments and ids (pid, process group,
// session) to the file FAKE_INSTALLER_LOG names, then exits 0.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* log = std::getenv("FAKE_INSTALLER_LOG");
  if (log == nullptr) return 2;
  std::ofstream out(log, std::ios::app);
  out << "argc " << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "argv " << argv[i] << "\n";
  out << "ids " << getpid() << " " << getpgrp() << " " << getsid(0) << "\n";
  return 0;
}

// The program's last step.
#pragma once

namespace q {

// Ends the process with `status` without running static destructors: calls and job threads that
// did not end in their grace may still be using what those would destroy. Output is flushed
// first and, in builds with the leak checker, the check that exit would run is run here.
[[noreturn]] void endProcess(int status);

}  // namespace q

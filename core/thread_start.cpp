/*
 * Starts each job on a detached thread and turns a failed start into an error answer. startThread
 * first asks a process-wide, mutex-guarded refusal record whether to act out a failure, and
 * otherwise tries the real start; both kinds of failure end in the same log line and error.
 */
#include "core/thread_start.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace q {

namespace {

struct Refusal {
  bool active = false;
  std::string name;
  // Starts still let through before refusals begin: with 2, the first two matching starts count it
  // down to 0 and the third is refused.
  int allowed = 0;
  int refused = 0;
};

std::mutex& refusalMu() {
  static std::mutex m;
  return m;
}
Refusal& refusal() {
  static Refusal r;
  return r;
}

// True when a test refuses this start.
bool refusedForTest(const char* name) {
  std::lock_guard<std::mutex> lk(refusalMu());
  Refusal& r = refusal();
  if (!r.active || r.name != name) return false;
  if (r.allowed > 0) {
    --r.allowed;
    return false;
  }
  ++r.refused;
  return true;
}

}  // namespace

Status startThread(const char* name, std::function<void()> work) {
  std::error_code why;
  if (refusedForTest(name)) {
    why = std::make_error_code(std::errc::resource_unavailable_try_again);
  } else {
    try {
      // Detached at once, since destroying a std::thread that is still joinable terminates the
      // program.
      std::thread(std::move(work)).detach();
      return Status::OK();
    } catch (const std::system_error& e) {
      why = e.code();
    } catch (const std::bad_alloc&) {
      why = std::make_error_code(std::errc::not_enough_memory);
    }
  }
  logLine("Threads", std::string("could not start the ") + name + " thread: " + why.message());
  return Error(why.message());
}

RefusedThreadStarts::RefusedThreadStarts(std::string name, int allowed) {
  std::lock_guard<std::mutex> lk(refusalMu());
  refusal() = Refusal{true, std::move(name), allowed, 0};
}

RefusedThreadStarts::~RefusedThreadStarts() {
  std::lock_guard<std::mutex> lk(refusalMu());
  refusal() = Refusal{};
}

int RefusedThreadStarts::refused() const {
  std::lock_guard<std::mutex> lk(refusalMu());
  return refusal().refused;
}

}  // namespace q

// The demo world of the fake back end (fake-backend --seed demo): the account "demo" with the
// password "demo1234", a sample film made with ffmpeg, a project on it, analysis, role-name, copy
// and edit-script answers that fit the film, a narration style with its voices, titles and covers.
// The world is kept in "world.json" of its folder: a later start resumes it (the accounts'
// projects, their analysis, copy, scripts, styles and cover jobs) instead of seeding it again.
// Test-only: the account lives here, never in the program.
#pragma once

#include <filesystem>
#include <string>

namespace q::fake {

class FakeBackend;

inline constexpr int kDefaultSectionSeconds = 45;  // four sections: a three-minute film

struct DemoOptions {
  std::filesystem::path dir;  // where the sample film goes (kept for the next start)
  std::string facePicture;    // a picture with a face for the film; empty: test patterns only
  int sectionSeconds = kDefaultSectionSeconds;  // shorter for tests that go through the whole film
  // The program's project folders ("projects" of its program folder): a code whose folder is
  // there is never handed out. Empty: not looked at.
  std::filesystem::path projectsDir;
};

inline constexpr const char* kKeptWorld = "world.json";

inline constexpr const char* kDemoAccount = "demo";
inline constexpr const char* kDemoPassword = "demo1234";

// Seeds the started `backend` through its control routes; answers what failed, empty when none.
std::string seedDemo(FakeBackend& backend, const DemoOptions& options);

}  // namespace q::fake

// Memory of the real window: the proportional set size (Pss of /proc/<pid>/smaps_rollup) of the
// program and of each of its WebKit processes, each run on a private X server of 1920 x 1080
// (xvfb-run) with no GL but Mesa's software renderer:
//  - the sign-in screen, 8 s after the page has loaded;
//  - a project's workspace open on the script screen: a stored sign-in session and stored
//    settings that open the workspace on that tab (as the browser tests prepare them, written
//    through the shell's own functions), the project's chapters, record and film from the fake
//    back end (in this process, on the port the bench build's page talks to), 6 s after the page
//    asked for the chapters;
//  - the anchor: a blank page in a WebKitGTK window under the same settings (bench_blank_page).
// Each is measured with the GL decision the program takes on this machine (software: drawing
// without accelerated compositing) and with QUIMBREL_TEST_GL=hardware (what a real GPU gets:
// accelerated compositing, as before). A screenshot of every state goes to the bench tree's
// screenshots folder.
//   bench_window_memory [runs of each state, default 3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_films.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "shell/auth_store.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "tests/fakes/backend/fake_backend.h"

// Each state is started as a child under xvfb-run, found again in /proc by its process name, and
// weighed once its log and its settle step say it is ready. main prepares one program folder, film
// and fake back end that all starts share, and gives each start a fresh home folder. The workspace
// state also needs its session and settings written into that home before the program starts.
// measure turns a Scene into a Sample, and report reduces the samples collected under one title to
// medians. Any failed step ends the whole run through fail.
extern char** environ;

using namespace q;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Used as the project's folder name, as project_id in the back end's answer and as
// currentProjectCode in the stored settings; the three must agree. kProjectId ties the answer and
// the settings together in the same way.
constexpr const char* kCode = "MEM1";
constexpr int kProjectId = 901;

// std::exit does not unwind main, so the temporary tree stays on disk and the log named in a
// message can still be read.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  std::exit(1);
}

// A file that cannot be opened gives an empty string. Callers rely on this: a process can end
// between being listed and being read, and a log may not exist yet. Reading up to the end of the
// stream also suits /proc, whose files report a size of 0.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- processes ----

struct Proc {
  int pid = 0, ppid = 0;
  // The kernel's short command name, cut to 15 characters.
  std::string name;
};

std::vector<Proc> allProcesses() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    // Only the entries of /proc that start with a digit are processes.
    if (n.empty() || n[0] < '0' || n[0] > '9') continue;
    const std::string stat = readText(e.path() / "stat");
    // The name stands in parentheses and may itself contain some, so the last ')' ends it: "12 (a)
    // b) S 1" gives the name "a) b", and the rest starts at "S 1".
    const auto open = stat.find('('), close = stat.rfind(')');
    // Also skips a process that has ended since the listing, whose stat reads as empty.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    out.push_back({std::atoi(n.c_str()), ppid, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

// Climbs from each process through its parents until it meets root. With 100 > 200 > 300 and root
// 100, process 300 starts at 200, then reaches 100 and is kept. The climb starts at the parent, so
// root itself is not in the result.
std::vector<Proc> descendants(int root) {
  const auto all = allProcesses();
  std::map<int, int> parent;
  for (const auto& p : all) parent[p.pid] = p.ppid;
  std::vector<Proc> out;
  for (const auto& p : all) {
    // A parent missing from the list becomes 0 and ends the climb. The hop limit ends it even if
    // the list, read while processes come and go, contains a loop.
    for (int x = p.ppid, hops = 0; x > 1 && hops < 16; x = parent.count(x) ? parent[x] : 0, ++hops) {
      if (x == root) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

struct Memory {
  double pss = 0, pssAnon = 0, pssFile = 0, rss = 0;  // MB
};

// The kernel gives kB, so 204800 becomes 200 MB. A process whose file cannot be read counts as
// zeros.
Memory memoryOf(int pid) {
  Memory m;
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  double kb = 0;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    // Drops the heading line, an address range followed by permissions, because its second word is
    // not a number.
    if (!(l >> key >> kb)) continue;
    // The colon is part of the key, so "Pss:" does not also match "Pss_Anon:".
    if (key == "Pss:") m.pss = kb / 1024;
    if (key == "Pss_Anon:") m.pssAnon = kb / 1024;
    if (key == "Pss_File:") m.pssFile = kb / 1024;
    if (key == "Rss:") m.rss = kb / 1024;
  }
  return m;
}

// A named variable of a process's environment.
std::string environOf(int pid, const std::string& name) {
  const std::string env = readText("/proc/" + std::to_string(pid) + "/environ");
  // With the '=' included, asking for DISPLAY cannot match a longer name that begins the same way.
  const std::string key = name + "=";
  for (std::size_t at = 0; at < env.size();) {
    // Entries are separated by NUL bytes; the last one may lack its NUL, which the npos cases
    // handle.
    const std::size_t end = env.find('\0', at);
    const std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (item.rfind(key, 0) == 0) return item.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Starts argv with this process's environment changed by env: a value replaces the inherited one,
// an empty value removes the variable. Output and errors both go to the file out. The caller must
// wait for the returned pid.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& out) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    if (env.count(item.substr(0, item.find('='))) == 0) envText.push_back(item);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envText.push_back(k + "=" + v);
  // These arrays only point into argv and envText, so neither may change before posix_spawnp has
  // returned.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Log names repeat from run to run. Without O_TRUNC, waitForLine could find the ready line of an
  // earlier run and let the measurement start too soon.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after the open of descriptor 1, so that errors land in the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // No group is set, so the default 0 makes the child the leader of a new process group. A Ctrl-C
  // at the terminal then does not reach it directly.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) fail("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Reads the whole file again every 100 ms and looks for text anywhere in it, not just at the start
// of a line.
bool waitForLine(const fs::path& out, const std::string& text, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (readText(out).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// ---- one measured state ----

struct Sample {
  std::map<std::string, Memory> byProcess;  // program, WebKitWebProcess, WebKitNetworkProcess
  double total = 0;
};

struct Scene {
  std::string program;  // what to start
  std::vector<std::string> args;
  // Compared with the kernel's name, so it must be cut to 15 characters too: bench_blank_page is
  // given as "bench_blank_pag".
  std::string programName;  // its process name
  std::string readyLine;
  std::map<std::string, std::string> env;
  // Waits once the page is ready; false: the state was not reached.
  std::function<bool()> settle;
};

// Turns the cut names back into full labels for the report. Any other name passes unchanged and
// gets a row of its own.
std::string processLabel(const std::string& comm, const std::string& programName) {
  if (comm == programName) return "program";
  if (comm.rfind("WebKitWebProces", 0) == 0) return "WebKitWebProcess";
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return "WebKitNetworkProcess";
  return comm;
}

Sample measure(const Scene& scene, const fs::path& log, const fs::path& screenshot) {
  // -a lets xvfb-run pick a free display number, which is why the screenshot below has to read
  // DISPLAY and XAUTHORITY from the program's environment.
  std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp", scene.program};
  argv.insert(argv.end(), scene.args.begin(), scene.args.end());
  const pid_t wrapper = spawn(argv, scene.env, log);
  if (!waitForLine(log, scene.readyLine, 90s)) fail("no \"" + scene.readyLine + "\" in " + log.string());
  if (!scene.settle()) fail("the state was not reached; see " + log.string());
  Sample s;
  int program = 0;
  // The started pid is xvfb-run's, not the program's, so the program is looked up by name among
  // its descendants.
  const auto procs = descendants(wrapper);
  for (const auto& p : procs) {
    if (p.name == scene.programName) program = p.pid;
  }
  if (program == 0) fail("no " + scene.programName + " process");
  // Searching below the program, not the wrapper, leaves the X server out of the figures.
  for (const auto& p : descendants(program)) {
    if (p.name.rfind("WebKit", 0) != 0) continue;
    const Memory m = memoryOf(p.pid);
    auto& slot = s.byProcess[processLabel(p.name, scene.programName)];
    // Several processes can share a label, so their figures are added up.
    slot.pss += m.pss, slot.pssAnon += m.pssAnon, slot.pssFile += m.pssFile, slot.rss += m.rss;
  }
  s.byProcess["program"] = memoryOf(program);
  // Pss splits each shared page among the processes that map it, so the sum does not count shared
  // pages twice, as a sum of Rss would. The figures are taken before the screenshot tool runs.
  for (const auto& [name, m] : s.byProcess) s.total += m.pss;
  // What the screen shows, to look at.
  const pid_t shot = spawn({"import", "-window", "root", screenshot.string()},
                           {{"DISPLAY", environOf(program, "DISPLAY")}, {"XAUTHORITY", environOf(program, "XAUTHORITY")}},
                           screenshot.string() + ".log");
  ::waitpid(shot, nullptr, 0);
  ::kill(program, SIGTERM);
  ::waitpid(wrapper, nullptr, 0);
  return s;
}

// ---- the project and the stored state ----

std::string base64Url(const std::string& s) {
  std::string b = base64Encode(s);
  // A JWT uses the URL alphabet without padding: "a" encodes to "YQ==" and ends up as "YQ".
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// A JWT-shaped token that expires in an hour.
std::string jwt() {
  const long long exp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Header, payload and signature joined by dots; the third part is a fixed word, not a computed
  // signature.
  return base64Url(R"({"alg":"HS256"})") + "." + base64Url("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
}

// Used for both the stored session and the sign-in check's answer, so the two name the same user.
const json kUser = {{"id", 7}, {"username", "bench-user"}, {"nickname", "测试用户"}, {"points", 100}};

// Three chapters of 30 entries, five seconds each, over the 600-s film.
json chapters() {
  json out = json::array();
  // Runs on across chapters, so the times never start over: the 90 entries cover 450 s. Clip 30
  // opens the second chapter as "c30" and "S31" at 00:02:30.000.
  int clip = 0;
  for (int c = 0; c < 3; ++c) {
    json items = json::array();
    for (int i = 0; i < 30; ++i, ++clip) {
      const int t = clip * 5;
      auto at = [](int s) {
        return formatPadded(s / 3600, 2) + ":" + formatPadded(s / 60 % 60, 2) + ":" + formatPadded(s % 60, 2) + ".000";
      };
      items.push_back({{"clip_id", "c" + std::to_string(clip)}, {"shot_id", "S" + std::to_string(clip + 1)},
                       {"text", "雨夜，他推开门，屋里没有人。第 " + std::to_string(clip + 1) + " 段解说。"},
                       {"start", at(t)}, {"end", at(t + 5)}});
    }
    // The script travels as JSON text inside a string, not as a nested array; file_info in the
    // project's answer does the same.
    out.push_back({{"chapter_index", c}, {"title", "第" + std::to_string(c + 1) + "章"},
                   {"summary", "概要"}, {"script", dumpJson(items)}});
  }
  return out;
}

void seedBackend(fake::FakeBackend& fb, const std::string& film) {
  fb.on("GET", "/desktop/auth/check", fake::Reply::envelope({{"userInfo", kUser}}));
  fb.on("GET", "/desktop/project/list", fake::Reply::envelope({{"list", json::array()}}));
  const json fileInfo = {{"video_path", film}};
  fb.on("GET", "/desktop/project/detail",
        fake::Reply::envelope({{"project", {{"id", kProjectId}, {"project_id", kCode}, {"project_name", "雨夜"},
                                            {"file_info", dumpJson(fileInfo)}}}}));
  fb.on("POST", "/desktop/chapter/detectLanguage", fake::Reply::envelope({{"language", "中文"}}));
  fb.onHandler("GET", "/desktop/chapter/list", [](const fake::Logged&) {
    return fake::Reply::envelope({{"chapters", chapters()}});
  });
}

// The stored state a signed-in start finds: the sealed session and the settings that open the
// project's workspace on the script screen.
void storeSignedInWorkspace(const fs::path& configHome, const fs::path& projectDir) {
  // Makes the shell's save functions write below the config home the program will be given,
  // instead of the config folder of whoever runs the benchmark.
  setConfigDirOverride(configHome / "Quimbrel");
  const json auth = {{"token", jwt()}, {"refreshToken", "refresh-bench"}, {"expireTime", 3600}, {"userInfo", kUser}};
  if (parseJson(SaveAuthData(dumpJson(auth))).value_or(json()).value("success", false) != true)
    fail("cannot store the session");
  const json settings = {{"currentPage", "workspace"}, {"activeRailItem", "project"}, {"currentProjectId", kProjectId},
                         {"currentProjectCode", kCode}, {"currentProjectDir", projectDir.string()},
                         {"flowKind", "movie"}, {"projectLabel", "雨夜"}, {"workspaceActiveKey", "Narrative Script"}};
  if (!SaveSettings(dumpJson(settings)).ok()) fail("cannot store the settings");
  setConfigDirOverride("");
}

// ---- report ----

std::string median(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return formatFixed(m, 0) + " (" + formatFixed(v.front(), 0) + "-" + formatFixed(v.back(), 0) + ")";
}

// The total is the median of the runs' totals, so it need not equal the sum of the medians per
// process. A process absent from a run adds no value for that run.
void report(const std::string& title, const std::vector<Sample>& runs) {
  std::map<std::string, std::vector<double>> pss, anon;
  std::vector<double> total;
  for (const auto& r : runs) {
    total.push_back(r.total);
    for (const auto& [name, m] : r.byProcess) {
      pss[name].push_back(m.pss);
      anon[name].push_back(m.pssAnon);
    }
  }
  std::printf("[bench] %-46s total %s MB\n", title.c_str(), median(total).c_str());
  for (const auto& [name, v] : pss)
    std::printf("[bench]     %-24s PSS %s MB, anonymous %s MB\n", name.c_str(), median(v).c_str(),
                median(anon[name]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Found through the running file, so bench_blank_page is located beside it whatever the current
  // folder is.
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path shots = fs::path(QUIMBREL_BENCH_SCREENSHOTS);
  fs::create_directories(shots);
  const fs::path root = fs::temp_directory_path() / ("quimbrel-bench-memory-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path app = root / "app", projectDir = app / "projects" / kCode, logs = root / "logs";
  fs::create_directories(projectDir);
  fs::create_directories(logs);
  // The program folder is the one of the running file: a copy, so the projects folder is ours.
  fs::copy_file(QUIMBREL_PROGRAM, app / "quimbrel");
  fs::permissions(app / "quimbrel", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  if (!writeFile(app / "config.json", R"({"tenant_code":"T-BENCH","debug":false})", 0644).ok()) fail("config.json");
  const std::string film = bench::benchFilm(
      "script_film720_600s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=600", "-f", "lavfi", "-i",
                                  "sine=frequency=330:duration=600", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                                  "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart"});

  fake::FakeBackend fb;
  // The page has this port built in, so listening on any other one counts as failure.
  if (fb.start(QUIMBREL_BENCH_BACKEND_PORT) != QUIMBREL_BENCH_BACKEND_PORT)
    fail("the fake back end cannot listen on port " + std::to_string(QUIMBREL_BENCH_BACKEND_PORT));
  seedBackend(fb, film);

  struct Side {
    const char* name;
    // Empty means that spawn takes QUIMBREL_TEST_GL out of the child's environment, even if it is
    // set here.
    const char* gl;
  };
  const Side sides[] = {{"GL as found (software here)", ""}, {"QUIMBREL_TEST_GL=hardware", "hardware"}};
  std::map<std::string, std::vector<Sample>> results;
  // Numbers the home folders, so no start finds a cache or settings left by an earlier one.
  int n = 0;
  // Each round goes through all the states once, so a slow change in the machine's load is spread
  // over them instead of falling on one.
  for (int run = 0; run < runs; ++run) {
    for (const auto& side : sides) {
      // Has no run number, so the logs and screenshots that remain are those of the last round.
      const std::string tag = std::string(side.gl[0] ? side.gl : "found");
      auto envFor = [&](const std::string& name) {
        const fs::path home = root / ("home-" + name + "-" + std::to_string(n++));
        fs::create_directories(home / "data");
        return std::map<std::string, std::string>{{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"GDK_BACKEND", "x11"},
                                                  {"NO_AT_BRIDGE", "1"},
                                                  {"GSETTINGS_BACKEND", "memory"},
                                                  {"QUIMBREL_TEST_GL", side.gl}};
      };
      // The anchor.
      {
        // The braces are evaluated from left to right, so the anchor's folder takes n before
        // envFor raises it, and both folders carry the same number.
        Scene sc{(exeDir / "bench_blank_page").string(), {(root / ("anchor-" + std::to_string(n))).string()},
                 "bench_blank_pag", "[Anchor] page ready", envFor("anchor"), [] {
                   std::this_thread::sleep_for(8s);
                   return true;
                 }};
        results["blank page (anchor), " + std::string(side.name)].push_back(
            measure(sc, logs / ("anchor-" + tag + ".log"), shots / ("memory-blank-" + tag + ".png")));
      }
      // The sign-in screen.
      {
        // 8 s after the page has loaded: on a loaded machine 8 s after the start can come before
        // the sign-in screen is drawn.
        Scene sc{(app / "quimbrel").string(), {}, "quimbrel", "[Window] page ready", envFor("signin"), [] {
                   std::this_thread::sleep_for(8s);
                   return true;
                 }};
        results["sign-in screen, " + std::string(side.name)].push_back(
            measure(sc, logs / ("signin-" + tag + ".log"), shots / ("memory-signin-" + tag + ".png")));
      }
      // The workspace on the script screen.
      {
        auto env = envFor("workspace");
        // Must happen before measure starts the program, which finds this state at its start.
        storeSignedInWorkspace(env["XDG_CONFIG_HOME"], projectDir);
        // The back end's request log spans all runs, so the count is taken before the start and
        // settle waits for one more. If one request is already logged, it waits for the second.
        const std::size_t asked = fb.requestsTo("/desktop/chapter/list").size();
        Scene sc{(app / "quimbrel").string(), {}, "quimbrel", "[Window] page ready", env, [&fb, asked] {
                   if (!fb.waitForRequests("/desktop/chapter/list", asked + 1, 60s)) return false;
                   std::this_thread::sleep_for(6s);
                   return true;
                 }};
        results["workspace on the script screen, " + std::string(side.name)].push_back(
            measure(sc, logs / ("workspace-" + tag + ".log"), shots / ("memory-workspace-" + tag + ".png")));
      }
    }
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("[bench] proportional set size, median (lowest-highest) of %d runs; load average %.2f %.2f %.2f\n", runs,
              load[0], load[1], load[2]);
  // The map is sorted by title, so the states print in alphabetical order, not in the order
  // measured.
  for (const auto& [title, samples] : results) report(title, samples);
  // The targets are only printed; exceeding them does not change the exit code.
  std::printf("[bench] targets with the GL as found: sign-in screen <= 300 MB, workspace <= 420 MB in all\n");
  std::printf("[bench] screenshots in %s\n", shots.c_str());
  fb.stop();
  std::error_code ec;
  // With the error code, a folder that cannot be removed does not throw after the results are out.
  fs::remove_all(root, ec);
  return 0;
}

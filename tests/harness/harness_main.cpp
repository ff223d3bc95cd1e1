// quimbrel-harness: the real operations of every subsystem with the built page, served to a
// browser on 127.0.0.1. Prints QUIMBREL_HARNESS_URL=<url> when ready and runs until SIGTERM or
// SIGINT.
//
// Test options: --api-base and --image-base give the page its back end and picture host;
// --stand-ins FILE answers operations that no subsystem registers yet ({"Name": {"value": v}} or
// {"Name": {"error": "text"}}); --delay NAME=MS holds an operation's answer back before it runs, --hold
// NAME=MS after it ran (its events go out first); --choose-files FILE answers every file dialog
// with the JSON list of paths FILE holds when the dialog opens (a save dialog takes its first path;
// no file: a cancel) and appends the dialog's title to FILE.log; --library-settings FILE sets the
// test-only values of downloads, update and account browsers from a JSON object (see
// applyLibrarySettings). --web-view-environment prints, one NAME=VALUE a line, what the window sets
// in its environment for its web view (the WebKit suite gives its browser the same) and ends.
//
// At SIGTERM or SIGINT the jobs are cancelled, running calls get a few seconds to return, and the
// process ends without tearing down what calls and jobs still running may use.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "core/beneath.h"
#include "core/files.h"
#include "platform/dialogs.h"
#include "platform/media_buffering.h"
#include "platform/process_end.h"
#include "core/json.h"
#include "core/log.h"
#include "roles/image_host.h"
#include "library/settings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/globals.h"
#include "shell/media_server.h"
#include "shell/own_folders.h"
#include "shell/operations.h"
#include "shell/settings.h"
#include "tests/harness/bridge_server.h"

namespace {

// The files named on the command line are the test's own, and small.
constexpr std::size_t kOptionFileBytes = std::size_t{16} << 20;

int usage() {
  std::cerr << "usage: quimbrel-harness [--port N] [--app-dir DIR] [--config-home DIR] [--api-base URL]\n"
               "                        [--image-base URL] [--stand-ins FILE] [--delay NAME=MS]... [--hold NAME=MS]...\n"
               "                        [--choose-files FILE] [--library-settings FILE]\n"
               "       quimbrel-harness --web-view-environment\n";
  return 2;
}

// Answers for operations that are not registered by any subsystem; real ones always win.
bool registerStandIns(q::OperationRegistry& reg, const std::string& path) {
  auto text = q::readRegularFile(path, kOptionFileBytes);
  if (!text.ok()) {
    std::cerr << "quimbrel-harness: cannot read " << path << "\n";
    return false;
  }
  auto table = q::parseJson(*text);
  if (!table || !table->is_object()) {
    std::cerr << "quimbrel-harness: " << path << " must hold a JSON object\n";
    return false;
  }
  for (const auto& [name, answer] : table->items()) {
    if (reg.has(name)) continue;
    q::CallOutcome out;
    if (answer.is_object() && answer.contains("error")) {
      out = {false, nullptr, answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump()};
    } else {
      out = {true, answer.is_object() && answer.contains("value") ? answer["value"] : q::json(nullptr), ""};
    }
    reg.addRaw(name, [out](const q::json&) { return out; });
  }
  return true;
}

// File dialogs answered from a file the test writes before it opens one.
class FileListDialogs : public q::DialogProvider {
 public:
  explicit FileListDialogs(std::string path) : path_(std::move(path)) {}
  std::optional<std::vector<std::string>> openFiles(const q::OpenDialogOptions& opts) override {
    std::string log;
    if (auto old = q::readRegularFile(path_ + ".log", kOptionFileBytes); old.ok()) log = *old;
    const std::filesystem::path chosen = std::filesystem::absolute(path_);
    if (auto logFile = q::pathBeneath(chosen.parent_path(), chosen.filename().string() + ".log"); logFile.ok())
      (void)q::writeFile(*logFile, log + opts.title + "\n", 0600);
    std::vector<std::string> out;
    auto text = q::readRegularFile(path_, kOptionFileBytes);
    if (!text.ok()) return out;
    auto list = q::parseJson(*text);
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& p : *list)
      if (p.is_string()) out.push_back(p.get<std::string>());
    if (!opts.multiple && out.size() > 1) out.resize(1);
    return out;
  }
  // A save dialog takes the first path of the list.
  std::optional<std::string> saveFile(const q::SaveDialogOptions& opts) override {
    q::OpenDialogOptions o;
    o.title = opts.title;
    auto paths = openFiles(o);
    if (!paths) return std::nullopt;
    return paths->empty() ? std::string() : (*paths)[0];
  }

 private:
  std::string path_;
};

// {"allowLoopbackHttp", "browserPath", "browserArgs": [...], "loginUrls": {key: url}, "version",
// "versionCode", "buildAt", "dataRoot", "updateTempBase", "progressIntervalMs", "quitDelayMs",
// "browserStartWaitMs"}
bool applyLibrarySettings(const std::string& path) {
  auto text = q::readRegularFile(path, kOptionFileBytes);
  auto j = text.ok() ? q::parseJson(*text) : std::nullopt;
  if (!j || !j->is_object()) {
    std::cerr << "quimbrel-harness: " << path << " must hold a JSON object\n";
    return false;
  }
  auto& s = q::librarySettings();
  s.allowLoopbackHttp = q::jsonBool(*j, "allowLoopbackHttp", s.allowLoopbackHttp);
  s.browserPath = q::jsonString(*j, "browserPath", s.browserPath);
  s.version = q::jsonString(*j, "version", s.version);
  s.versionCode = q::jsonString(*j, "versionCode", s.versionCode);
  s.buildAt = q::jsonString(*j, "buildAt", s.buildAt);
  s.dataRoot = q::jsonString(*j, "dataRoot", s.dataRoot);
  s.updateTempBase = q::jsonString(*j, "updateTempBase", s.updateTempBase);
  if (j->contains("browserArgs") && (*j)["browserArgs"].is_array())
    for (const auto& a : (*j)["browserArgs"])
      if (a.is_string()) s.browserExtraArgs.push_back(a.get<std::string>());
  if (j->contains("loginUrls") && (*j)["loginUrls"].is_object())
    for (const auto& [k, v] : (*j)["loginUrls"].items())
      if (v.is_string()) s.loginUrls[k] = v.get<std::string>();
  auto ms = [&](const char* k, std::chrono::milliseconds& out) {
    if (j->contains(k) && (*j)[k].is_number_integer()) out = std::chrono::milliseconds((*j)[k].get<long long>());
  };
  ms("progressIntervalMs", s.progressInterval);
  ms("quitDelayMs", s.quitDelay);
  ms("browserStartWaitMs", s.browserStartWait);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string appDir, configHome, apiBase, imageBase, standIns, chooseFiles, librarySettingsFile;
  std::map<std::string, int> delays, holds;
  if (argc == 2 && std::string(argv[1]) == "--web-view-environment") {
    for (const auto& [name, value] : q::kWebViewMediaEnvironment) std::cout << name << '=' << value << '\n';
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--app-dir") {
      appDir = v;
    } else if (a == "--config-home") {
      configHome = v;
    } else if (a == "--api-base") {
      apiBase = v;
    } else if (a == "--image-base") {
      imageBase = v;
    } else if (a == "--stand-ins") {
      standIns = v;
    } else if (a == "--choose-files") {
      chooseFiles = v;
    } else if (a == "--library-settings") {
      librarySettingsFile = v;
    } else if (a == "--delay") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return usage();
      delays[v.substr(0, eq)] = std::atoi(v.c_str() + eq + 1);
    } else if (a == "--hold") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return usage();
      holds[v.substr(0, eq)] = std::atoi(v.c_str() + eq + 1);
    } else {
      return usage();
    }
  }
  // Before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!configHome.empty()) ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  if (!appDir.empty()) q::setAppDirOverride(appDir);

  if (!librarySettingsFile.empty() && !applyLibrarySettings(librarySettingsFile)) return 1;
  q::initProcessValues();
  q::tidyOwnFolders(q::projectLeftoverSweeps(), q::workShapes());
  // Never destroyed: threads that outlive the end's grace may still use them.
  static auto& app = *new q::App();
  static auto& registry = *new q::OperationRegistry();
  q::registerAllOperations(registry, app);
  if (!standIns.empty() && !registerStandIns(registry, standIns)) return 1;

  q::harness::BridgeServerOptions opts;
  q::json pageConfig = q::json::object();
  if (!apiBase.empty()) pageConfig["apiBase"] = apiBase;
  if (!imageBase.empty()) pageConfig["imageBase"] = imageBase;
  // The native side fetches cast portraits from the same host.
  if (!imageBase.empty()) q::setTmdbImageHost(imageBase);
  if (!pageConfig.empty()) opts.pageConfig = q::dumpJson(pageConfig);
  opts.callDelayMs = delays;
  opts.callHoldMs = holds;
  opts.onQuit = [] { q::logLine("Harness", "the page asked to quit"); };
  static auto& server = *new q::harness::BridgeServer(registry, opts);
  if (server.start(port) <= 0) {
    std::cerr << "quimbrel-harness: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  // The same start-up hook as the window's.
  auto windowContext = server.windowContext();
  auto [jobs, cancelJobs] = q::withCancel(q::background());
  windowContext->ctx = jobs;
  if (!chooseFiles.empty()) windowContext->dialogs = std::make_shared<FileListDialogs>(chooseFiles);
  app.setWindowContext(windowContext);
  q::startChunkFileServer();

  std::cout << "QUIMBREL_HARNESS_URL=" << server.pageUrl() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  q::logLine("Harness", "ending");
  cancelJobs();
  // The server's stop waits for the calls it is answering; they get a grace to see the cancel.
  auto stopped = std::make_shared<std::promise<void>>();
  auto serverStopped = stopped->get_future();
  std::thread([stopped] {
    server.stop();
    stopped->set_value();
  }).detach();
  if (serverStopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    q::logLine("Harness", "calls still running at the end are left to the exit");
  (void)q::ClearPageState();
  q::endProcess(0);
}

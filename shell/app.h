// The one native object the page talks to. It holds the window context and, per kind of long
// job, the job's cancel handle under a lock of its own; each subsystem owns its group of fields.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "analysis/jobs.h"
#include "core/context.h"
#include "core/events.h"
#include "core/json.h"
#include "core/running_jobs.h"
#include "export/jobs.h"
#include "library/jobs.h"
#include "media/jobs.h"
#include "platform/window_context.h"
#include "roles/jobs.h"
#include "speech/jobs.h"

namespace q {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once by the start-up hook.
  void setWindowContext(std::shared_ptr<WindowContext> ctx);
  std::shared_ptr<WindowContext> windowContext() const;
  bool hasWindow() const { return windowContext() != nullptr; }

  // Sends an event on the window's bus (nothing without a window); the running jobs keep it as
  // their last progress when it is theirs.
  void emit(const std::string& name, const json& data) const;
  // Parent context for jobs: the window's, else the process root.
  ContextPtr jobParent() const;
  // From now on, every stored file set aside anywhere in the process is told to the page as
  // "store-set-aside" {"file", "keptAs"} on this App's window, while this App lives.
  void sendSetAsideEvents();

  // The long jobs of every subsystem that a reloaded page shows where they are; each ends with
  // "running-job-ended" {"code", "kind", "id"}.
  mutable RunningJobs running;

  // Subsystem 2
  MediaJobs media;
  // Subsystem 4
  AnalysisJobs analysis;
  // Subsystem 7
  ExportJobs exportJobs;
  // Subsystem 6
  SpeechJobs speech;
  // Subsystem 3
  RoleJobs roles;
  // Subsystem 8
  LibraryJobs library;

 private:
  mutable std::mutex ctxMu_;
  std::shared_ptr<WindowContext> ctx_;
};

}  // namespace q

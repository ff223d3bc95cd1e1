#include "shell/app.h"

#include "core/file_recovery.h"

namespace q {

namespace {

// The App that tells the page of set-aside stores. The listener is process-wide and an App may end
// before the process (tests make many), so it reaches the App only while that one lives.
std::mutex& setAsideMu() {
  static std::mutex m;
  return m;
}
const App*& setAsideApp() {
  static const App* app = nullptr;
  return app;
}

}  // namespace

App::App() {
  running.onEnded([this](const std::string& code, const std::string& kind, std::uint64_t id) {
    emit("running-job-ended", json{{"code", code}, {"kind", kind}, {"id", id}});
  });
}

App::~App() {
  running.onEnded({});
  std::lock_guard<std::mutex> lk(setAsideMu());
  if (setAsideApp() == this) setAsideApp() = nullptr;
}

void App::sendSetAsideEvents() {
  {
    std::lock_guard<std::mutex> lk(setAsideMu());
    setAsideApp() = this;
  }
  setSetAsideListener([](const fs::path& file, const fs::path& keptAs) {
    std::lock_guard<std::mutex> lk(setAsideMu());
    if (const App* app = setAsideApp())
      app->emit("store-set-aside", json{{"file", file.string()}, {"keptAs", keptAs.string()}});
  });
}

void App::setWindowContext(std::shared_ptr<WindowContext> ctx) {
  std::lock_guard<std::mutex> lk(ctxMu_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<WindowContext> App::windowContext() const {
  std::lock_guard<std::mutex> lk(ctxMu_);
  return ctx_;
}

void App::emit(const std::string& name, const json& data) const {
  running.note(name, data);
  auto ctx = windowContext();
  if (ctx && ctx->events) ctx->events->emit(name, data);
}

ContextPtr App::jobParent() const {
  auto ctx = windowContext();
  return ctx && ctx->ctx ? ctx->ctx : background();
}

}  // namespace q

#include "shell/app.h"

namespace q {

void App::setWindowContext(std::shared_ptr<WindowContext> ctx) {
  std::lock_guard<std::mutex> lk(ctxMu_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<WindowContext> App::windowContext() const {
  std::lock_guard<std::mutex> lk(ctxMu_);
  return ctx_;
}

void App::emit(const std::string& name, const json& data) const {
  auto ctx = windowContext();
  if (ctx && ctx->events) ctx->events->emit(name, data);
}

ContextPtr App::jobParent() const {
  auto ctx = windowContext();
  return ctx && ctx->ctx ? ctx->ctx : background();
}

}  // namespace q

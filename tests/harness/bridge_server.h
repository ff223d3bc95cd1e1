// The page and the bridge over loopback HTTP, for browser tests and benchmarks. Every request must
// carry the random token (header for calls, query for the event stream, query or cookie for page
// files), name 127.0.0.1:<port> as its Host and, when it has an Origin, this server's own.
//
//   POST /__bridge/call/<Name>   body: JSON array of arguments   -> {"ok":true,"value":...}
//                                                                   or {"ok":false,"error":"..."}
//   POST /__bridge/emit          body: {"name":...,"args":[...]}  (a page event)
//   POST /__bridge/window/<cmd>  body: JSON array                 (window controls: no window here)
//   GET  /__bridge/events?token= server-sent events, each data line {"name":...,"data":...}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/events.h"
#include "core/registry.h"
#include "platform/window_context.h"

namespace q::harness {

struct BridgeServerOptions {
  std::string pageDir;               // page files from this folder instead of the embedded ones
  std::function<void()> onQuit;      // the page asked to quit
  int threads = 64;                  // calls and event streams each hold one while they last
  // A JSON object handed to the page in index.html (meta "quimbrel-page-config"): the back end
  // and image addresses that browser tests point at the fake back end.
  std::string pageConfig;
  std::map<std::string, int> callDelayMs;  // operations answered only after this long
  std::map<std::string, int> callHoldMs;   // operations that run at once, answered this much later
};

class BridgeServer {
 public:
  BridgeServer(const OperationRegistry& registry, BridgeServerOptions options = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port); answers the port, or -1.
  int start(int port = 0);
  void stop();

  const std::string& token() const;
  std::string origin() const;   // http://127.0.0.1:<port>
  std::string pageUrl() const;  // origin + "/?token=<token>"
  // Native events: every connected event stream gets them, in order.
  std::shared_ptr<EventSink> events() const;
  // What App gets from the start-up hook here: the event bus, no dialogs (each reports a cancel).
  std::shared_ptr<WindowContext> windowContext() const;
  std::size_t eventStreams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::harness

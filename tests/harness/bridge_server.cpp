/*
 * Serves the page and its bridge over HTTP on 127.0.0.1. A request first passes the host, origin
 * and token checks; then a call goes to the operation registry and its result returns as a JSON
 * envelope. Events travel the other way: the hub queues each one as text for every open stream,
 * and the events route drains that queue to the client. Worker threads share the hub and the call
 * counters, each under its own mutex. The port must be known before requests are admitted, and
 * stopping closes the streams before the server.
 */
#include "tests/harness/bridge_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "platform/bridge_protocol.h"
#include "platform/page_files.h"
#include "tests/support/plain_body.h"

namespace q::harness {

using q::testing_support::setPlainContent;

namespace {

constexpr const char* kCookie = "quimbrel_harness";
constexpr std::size_t kMaxBacklog = 200000;  // a stream this far behind is dropped

// One client's event queue. mu guards pending and closed, and cv is signalled when either changes.
// The hub and the route's content provider both own it, so it outlives its removal from the hub's
// list.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;  // JSON texts
  bool closed = false;
};

// Fans each event out to every open stream, keeping the order in which emit() was called.
class EventHub final : public EventSink {
 public:
  void emit(const std::string& name, const json& data) override {
    publish(dumpJson(json{{"name", name}, {"data", data}}));
  }
  // Sends the whole argument list and also its first element as data: args [1,2] give data 1,
  // empty args give data null.
  void emitPage(const std::string& name, const json& args) {
    publish(dumpJson(json{{"name", name}, {"data", args.empty() ? json(nullptr) : args[0]}, {"args", args}}));
  }
  std::shared_ptr<Stream> open() {
    auto s = std::make_shared<Stream>();
    std::lock_guard<std::mutex> lk(mu_);
    // A stream opened after closeAll starts closed, so its provider ends at once instead of
    // waiting for a wake-up that has already passed.
    if (closed_) s->closed = true;
    streams_.push_back(s);
    return s;
  }
  void drop(const std::shared_ptr<Stream>& s) {
    std::lock_guard<std::mutex> lk(mu_);
    streams_.remove(s);
  }
  void closeAll() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& s : streams_) {
      // Lock order is mu_ first, then a stream's mu, here and in publish. Code holding a stream's
      // mu must not call into the hub.
      std::lock_guard<std::mutex> sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_.size();
  }

 private:
  void publish(std::string text) {
    // Held for the whole fan-out, so two threads that publish at once cannot reach different
    // streams in different orders.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& s : streams_) {
      std::lock_guard<std::mutex> sl(s->mu);
      if (s->closed) continue;
      // The limit counts queued events, not bytes. Closing also discards the backlog, because the
      // provider checks closed before it drains.
      if (s->pending.size() >= kMaxBacklog) {
        s->closed = true;
      } else {
        s->pending.push_back(text);
      }
      s->cv.notify_all();
    }
  }
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

// Fits a value inside double quotes only, as single quotes pass unchanged. Working character by
// character keeps the & of an inserted entity from being escaped again.
std::string htmlAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page reads the meta element before it starts.
std::string withPageConfig(std::string html, const std::string& config) {
  // The element goes before the first closing head tag. A page without one, or an empty config, is
  // returned unchanged.
  const std::size_t at = html.find("</head>");
  if (config.empty() || at == std::string::npos) return html;
  html.insert(at, "<meta name=\"quimbrel-page-config\" content=\"" + htmlAttribute(config) + "\" />\n");
  return html;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  setPlainContent(res, dumpJson(errorEnvelope(why)), "application/json");
}

// Splits the header at semicolons and strips leading spaces: "a=1; quimbrel_harness=abc" yields
// "abc" for the harness cookie. A missing cookie gives "", the same as an empty one.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
  const std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

}  // namespace

struct BridgeServer::Impl {
  // Held by reference, so the registry must outlive the server.
  const OperationRegistry& registry;
  BridgeServerOptions opts;
  std::string token = newBridgeToken();
  httplib::Server server;
  std::thread thread;
  int port = -1;
  // Shared, because the sinks handed out by events() and windowContext() may be kept longer than
  // the server.
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::mutex flightMu;
  // All three maps are keyed by operation name and guarded by flightMu.
  std::map<std::string, int> inFlight, mostInFlight, callCount;

  Impl(const OperationRegistry& r, BridgeServerOptions o) : registry(r), opts(std::move(o)) {}

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Host, Origin and token, before any route runs.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    // The text must match exactly, port included, so "localhost" with the right port is refused.
    if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port)) {
      refuse(res, 403, "bridge: wrong host");
      return false;
    }
    // A missing Origin passes, since browsers leave it out of ordinary page loads; the token check
    // still follows.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      refuse(res, 403, "bridge: wrong origin");
      return false;
    }
    if (req.method == "OPTIONS") {  // nobody else's page may call in, so no preflight passes
      refuse(res, 403, "bridge: cross-origin requests are refused");
      return false;
    }
    const std::string& path = req.path;
    std::string presented;
    // The token's place depends on the path: a browser's EventSource cannot set headers, so events
    // carry it in the query, while other bridge paths use a header.
    if (path.rfind("/__bridge/events", 0) == 0) {
      presented = req.get_param_value("token");
    } else if (path.rfind("/__bridge/", 0) == 0) {
      presented = req.get_header_value("X-Bridge-Token");
    } else {
      // The first page load has the token in its address; the files it then asks for rely on the
      // cookie set by the file route.
      presented = req.has_param("token") ? req.get_param_value("token") : cookieValue(req, kCookie);
    }
    if (!sameToken(presented, token)) {
      refuse(res, 403, "bridge: missing or wrong token");
      return false;
    }
    return true;
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });

    server.Post(R"(/__bridge/call/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto args = decodeCallArguments(req.body);
      if (!args.ok()) return refuse(res, 400, args.error().message());
      const std::string name = req.matches[1];
      {
        std::lock_guard<std::mutex> lk(flightMu);
        // Counted before the delay, so a delayed call is already in flight: two overlapping calls
        // of one name raise its maximum to 2.
        const int now = ++inFlight[name];
        if (now > mostInFlight[name]) mostInFlight[name] = now;
        ++callCount[name];
      }
      if (auto d = opts.callDelayMs.find(name); d != opts.callDelayMs.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
      }
      // Runs without flightMu, so calls can overlap and the counters stay readable meanwhile.
      const json answer = envelopeOf(registry.call(name, *args));
      // Holds the answer after the call ran, so its events reach the page before its value.
      if (auto h = opts.callHoldMs.find(name); h != opts.callHoldMs.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(h->second));
      }
      setPlainContent(res, dumpJson(answer), "application/json");
      std::lock_guard<std::mutex> lk(flightMu);
      --inFlight[name];
    });

    // The most calls of each operation that were running at once.
    server.Get("/__bridge/inflight", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(flightMu);
      setPlainContent(res, dumpJson(json(mostInFlight)), "application/json");
    });

    // How many calls of each operation arrived since the start.
    server.Get("/__bridge/calls", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(flightMu);
      setPlainContent(res, dumpJson(json(callCount)), "application/json");
    });

    server.Post("/__bridge/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = parseJson(req.body);
      if (!body || !body->is_object() || !(*body)["name"].is_string()) {
        return refuse(res, 400, "bridge: the body must be {\"name\":...,\"args\":[...]}");
      }
      // Anything but an array counts as no arguments, so the event still goes out, with null data.
      const json args = (*body)["args"].is_array() ? (*body)["args"] : json::array();
      hub->emitPage((*body)["name"].get<std::string>(), args);
      setPlainContent(res, R"({"ok":true,"value":null})", "application/json");
    });

    // There is no real window here: quit runs the callback if one is set, isMaximised answers
    // false, and the other known commands succeed without effect.
    server.Post(R"(/__bridge/window/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string cmd = req.matches[1];
      json value = nullptr;
      if (cmd == "isMaximised") {
        value = false;
      } else if (cmd == "quit") {
        if (opts.onQuit) opts.onQuit();
      } else if (cmd != "minimise" && cmd != "toggleMaximise" && cmd != "startMove" && cmd != "startResize") {
        return refuse(res, 404, "unknown window command: " + cmd);
      }
      setPlainContent(res, dumpJson(json{{"ok", true}, {"value", value}}), "application/json");
    });

    server.Get("/__bridge/events", [this](const httplib::Request&, httplib::Response& res) {
      auto stream = hub->open();
      res.set_header("Cache-Control", "no-store");
      // The server calls the provider again and again until it returns false or the client is
      // gone; the last lambda then takes the stream off the hub.
      res.set_chunked_content_provider(
          "text/event-stream",
          [stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
            std::string out;
            // The first round has text already, so it skips the wait and the client receives bytes
            // at once.
            if (first) {
              first = false;
              out = "retry: 1000\n\n";
            }
            {
              std::unique_lock<std::mutex> lk(stream->mu);
              if (out.empty()) {
                // A comment at least every 4 s keeps clients with a read time limit connected.
                stream->cv.wait_for(lk, std::chrono::seconds(4),
                                    [&] { return stream->closed || !stream->pending.empty(); });
              }
              if (stream->closed) return false;
              while (!stream->pending.empty()) {
                out += "data: ";
                out += stream->pending.front();
                out += "\n\n";
                stream->pending.pop_front();
              }
            }
            if (out.empty()) out = ": keep-alive\n\n";
            // Written after the stream's lock is released, so a slow client does not block
            // publish.
            return sink.write(out.data(), out.size());
          },
          [this, stream](bool) { hub->drop(stream); });
    });

    // Matches any GET path, so it is registered last, after the specific GET routes; unknown
    // bridge paths end here with 404.
    server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.rfind("/__bridge/", 0) == 0) return refuse(res, 404, "not found");
      auto file = findPageFile(req.path, opts.pageDir);
      if (!file) return refuse(res, 404, "not found");
      if (req.has_param("token")) {
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.set_header("Cache-Control", "no-store");
      if (file->contentType.rfind("text/html", 0) == 0) file->body = withPageConfig(std::move(file->body), opts.pageConfig);
      setPlainContent(res, std::move(file->body), file->contentType);
    });
  }
};

BridgeServer::BridgeServer(const OperationRegistry& registry, BridgeServerOptions options)
    : impl_(std::make_unique<Impl>(registry, std::move(options))) {}

BridgeServer::~BridgeServer() { stop(); }

int BridgeServer::start(int port) {
  Impl& m = *impl_;
  // An open event stream occupies a worker thread for as long as it lasts, so there must be more
  // threads than streams for calls to get through.
  const int threads = m.opts.threads;
  m.server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  m.server.set_keep_alive_timeout(2);
  m.server.set_tcp_nodelay(true);  // answers go out at once, not after the peer's delayed ACK
  m.server.set_read_timeout(30);
  m.routes();
  // Port 0 lets the system choose a free one. Binding before the thread starts means the port is
  // set when admit first compares it, and a failed bind can be returned as -1.
  m.port = port == 0 ? m.server.bind_to_any_port("127.0.0.1") : (m.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m.port <= 0) return -1;
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  return m.port;
}

void BridgeServer::stop() {
  Impl& m = *impl_;
  // Comes first because providers may be waiting on their streams; waking them lets their workers
  // finish, so the join below is not held up. The hub stays closed afterwards.
  m.hub->closeAll();
  // Makes a second stop harmless, such as the destructor's after an explicit one, and covers a
  // server that never started.
  if (m.thread.joinable()) {
    m.server.stop();
    m.thread.join();
  }
}

const std::string& BridgeServer::token() const { return impl_->token; }
std::string BridgeServer::origin() const { return impl_->origin(); }
// Meaningful only after a successful start, as the port is -1 until then.
std::string BridgeServer::pageUrl() const { return impl_->origin() + "/?token=" + impl_->token; }
std::shared_ptr<EventSink> BridgeServer::events() const { return impl_->hub; }
std::size_t BridgeServer::eventStreams() const { return impl_->hub->count(); }

// Gives code under test the same hub and quit callback that the HTTP routes use, so its events
// reach the connected pages.
std::shared_ptr<WindowContext> BridgeServer::windowContext() const {
  auto c = std::make_shared<WindowContext>();
  c->events = impl_->hub;
  c->quit = impl_->opts.onQuit;
  return c;
}

}  // namespace q::harness

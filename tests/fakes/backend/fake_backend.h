// A scripted stand-in for the back end: answers in the back end's envelope, logs every request,
// streams server-sent events byte by byte, stalls on request, answers CORS preflights, and has
// an object-store PUT route and a film-database image route. Runs in-process for native tests
// and as its own process (fake-backend) with a control route for browser tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace q::fake {

using json = nlohmann::json;
class AnalysisService;  // analysis_routes.h
class ProjectsService;  // projects_routes.h

struct Chunk {
  std::string data;
  int delayMs = 0;  // wait before sending this chunk
  std::string gate;  // non-empty: wait before sending this chunk until the gate is opened
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;            // wait before answering
  bool stall = false;         // accept, then never answer (until the server stops)
  std::vector<Chunk> chunks;  // non-empty: a chunked (streamed) body instead of `body`
  // > 0: Content-Length announces this many bytes more than `body`, and the connection closes
  // once `body` is sent (a download cut short).
  std::size_t cutShortBy = 0;
  // A body made while it is sent: `write` answers false once the client has gone, `wait` false
  // once the server stops; answering false closes the connection at once. With
  // contentLength >= 0 that length is announced, else the body is chunked.
  using Write = std::function<bool(const char*, std::size_t)>;
  using Wait = std::function<bool(int ms)>;
  std::function<bool(const Write& write, const Wait& wait)> producer;
  long long contentLength = -1;

  static Reply envelope(const json& data, bool success = true, int code = 200,
                        const std::string& message = "success");
  static Reply fail(const std::string& message, int code = 500, int status = 200);
  static Reply sse(const std::vector<std::string>& events, int delayMs = 0);
};

// The first character start of UTF-8 `text` at or after byte `at` (its size when none follows):
// the services cut their streamed texts there, since a delta is JSON text and cannot hold half a
// character.
std::size_t characterBoundary(const std::string& text, std::size_t at);

// Base64 in either alphabet (standard or URL-safe), padding and other characters skipped:
// scripted chunks carry raw bytes this way (a stream can be cut inside a character), and the
// account store reads its tokens' payloads with it.
std::string fromBase64(const std::string& in);

struct FilePart {
  std::string name, filename, contentType, content;
};

struct Logged {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::vector<FilePart> files;
  std::map<std::string, std::string> fields;  // multipart fields without a file name

  bool hasHeader(const std::string& name) const;
  std::string header(const std::string& name) const;
  std::string queryValue(const std::string& key) const;
  json bodyJson() const;  // null when the body is not JSON
  json toJson() const;
};

class FakeBackend {
 public:
  using Handler = std::function<Reply(const Logged&)>;

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port); answers the bound port.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url() const;

  // Persistent answer for method + exact path (no query).
  void on(const std::string& method, const std::string& path, Reply reply);
  // One-shot answers, served in order before the persistent one.
  void once(const std::string& method, const std::string& path, Reply reply);
  void onHandler(const std::string& method, const std::string& path, Handler h);
  // An answer only for requests whose query holds every key and value of `match`; such answers
  // come before the path's others. A one-shot one serves one request. Scripting the same match
  // again replaces a persistent one.
  void onQuery(const std::string& method, const std::string& path,
               std::map<std::string, std::string> match, Reply reply, bool once = false);
  void reset();  // forget scripts, log, stored objects and the services' state

  std::vector<Logged> requests() const;
  // The most requests of one method and path that were being answered at once.
  std::map<std::string, int> mostInFlight() const;
  std::vector<Logged> requestsTo(const std::string& path) const;
  bool waitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

  // Object store: PUT /oss/<key> keeps the body, GET /oss/<key> gives it back.
  std::string objectUrl(const std::string& key) const;
  std::map<std::string, std::string> objects() const;

  // The stateful analysis service (analysis_routes.h).
  AnalysisService& analysis() { return *analysis_; }
  // The accounts and their projects (projects_routes.h).
  ProjectsService& projects() { return *projects_; }

  // Enables the control routes under /__control/ (standalone process only).
  void enableControl(bool on) { control_ = on; }
  // Writes a line to stderr for each request nothing answered (standalone process only).
  void reportUnscripted(bool on) { reportUnscripted_ = on; }
  // "METHOD /path" of every request nothing answered, in order (also GET /__control/unscripted).
  std::vector<std::string> unscripted() const;

  // Keeps the services' state in `file` from now on, as a back end keeps its data: what the file
  // holds is taken back now, and after every request that may change a service the file is
  // written whole, atomically. Answers what failed (empty when none).
  std::string keepIn(const std::filesystem::path& file);
  // The kept file held a world when keepIn read it.
  bool resumed() const;
  // A service's part of the kept state: `save` answers it, `load` takes it back, at once when
  // the kept file already holds it. Called by the services as they are installed.
  void keep(const std::string& name, std::function<json()> save, std::function<void(const json&)> load);

 private:
  void handle(const void* req, void* res, const std::string* body = nullptr);
  Reply route(const Logged& l);
  bool waitUnlessStopping(std::chrono::milliseconds d);
  // Waits until `gate` is opened; false when the server stops first.
  bool waitForGate(const std::string& gate);
  void installServices();
  void saveKept();

  std::unique_ptr<httplib::Server> svr_;
  std::unique_ptr<AnalysisService> analysis_;
  std::unique_ptr<ProjectsService> projects_;
  std::thread thread_;
  int port_ = 0;
  bool control_ = false;
  bool reportUnscripted_ = false;

  struct Kept {
    std::function<json()> save;
    std::function<void(const json&)> load;
  };
  mutable std::mutex keepMu_;  // taken before any service's own lock
  std::filesystem::path keptFile_;
  json keptDoc_;  // what the kept file held
  std::map<std::string, Kept> kept_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::set<std::string> openGates_;
  std::map<std::string, Reply> persistent_;
  std::map<std::string, std::deque<Reply>> oneShot_;
  std::map<std::string, Handler> handlers_;
  struct QueryReply {
    std::map<std::string, std::string> match;
    Reply reply;
    bool once = false;
  };
  std::map<std::string, std::vector<QueryReply>> byQuery_;
  std::vector<Logged> log_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> inFlight_, mostInFlight_;
  std::vector<std::string> unscripted_;
};

}  // namespace q::fake

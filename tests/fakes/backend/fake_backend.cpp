#include "tests/fakes/backend/fake_backend.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/demo_routes.h"
#include "tests/fakes/backend/library_routes.h"
#include "tests/fakes/backend/oneclick_routes.h"
#include "tests/fakes/backend/pipeline_routes.h"
#include "tests/fakes/backend/projects_routes.h"
#include "tests/fakes/backend/roles_routes.h"
#include "tests/fakes/backend/screen_routes.h"
#include "tests/fakes/backend/voice_routes.h"
#include "tests/fakes/backend/writing_routes.h"
#include "tests/support/plain_body.h"

namespace q::fake {

using q::testing_support::setPlainContent;

namespace {

// Header names are lowered both when handle() stores them and when Logged looks them up, which
// makes the lookup case-insensitive. The unsigned char cast is needed because tolower is undefined
// for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scripts, handlers and in-flight counts share this form, for example "GET /a/b". The query is
// not part of it, and the method's case counts.
std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

// A 1x1 PNG for the film-database image route.
const unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90,
    0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xdf, 0xc0, 0x00, 0x00, 0x04, 0x01, 0x01, 0x80, 0xc5, 0x2a, 0x18, 0x5d, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Written whole under a temporary name, flushed to the disk, then renamed over the file: a
// stop at any moment leaves the old world or the new one.
std::string writeAtomically(const std::filesystem::path& file, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one file system, where
  // it replaces the file in one step.
  const std::filesystem::path tmp = file.string() + ".writing";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of writing
  // through it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot write " + tmp.string();
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size();) {
    // A write may take fewer bytes than offered, so the loop goes on from where it ended. Zero or
    // an error ends it as a failure.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // The call stands left of "&& ok" here and on the next line, so the descriptor is closed even
  // after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // After a failure the rename is skipped, so the old file stays as it was and the partial one is
  // removed.
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "cannot write " + file.string();
  }
  return "";
}

}  // namespace

// Takes the standard and the URL-safe alphabet, padded or not. "TWE=" gives 19, 22 and 4: after
// two characters 12 bits are held and the top 8 are 77 (M), the third brings 10 bits and yields 97
// (a), and the last 2 bits are dropped.
std::string fromBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    // Bytes already written out are not cleared from buf. They shift off the top, and the 0xFF
    // mask below hides the rest.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// The code goes into the JSON body alone; the HTTP status keeps Reply's default. A refusal of this
// kind can therefore still travel as a normal HTTP answer.
Reply Reply::envelope(const json& data, bool success, int code, const std::string& message) {
  Reply r;
  r.body = json{{"code", code}, {"success", success}, {"message", message}, {"data", data}}.dump();
  return r;
}

// Here code is the number in the body and status the one on the HTTP line, so the two can differ.
// Data is null.
Reply Reply::fail(const std::string& message, int code, int status) {
  Reply r;
  r.status = status;
  r.body = json{{"code", code}, {"success", false}, {"message", message}, {"data", nullptr}}.dump();
  return r;
}

// Events are sent as given, so the caller supplies the "data:" prefix and the blank line that ends
// an event. The delay comes before each event, the first included.
Reply Reply::sse(const std::vector<std::string>& events, int delayMs) {
  Reply r;
  r.contentType = "text/event-stream";
  for (const auto& e : events) r.chunks.push_back({e, delayMs});
  return r;
}

// Moves forward past UTF-8 continuation bytes (10xxxxxx), so a cut there does not split a
// character. In "aé" (61 C3 A9), 2 becomes 3 while 1 stays. A position past the end becomes the
// text's length.
std::size_t characterBoundary(const std::string& text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return std::min(at, text.size());
}

// Tells an absent header from an empty one, which header() does not.
bool Logged::hasHeader(const std::string& name) const { return headers.count(lower(name)) != 0; }

std::string Logged::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

// An absent parameter and an empty one both read as empty; the query matching in route() checks
// for presence first.
std::string Logged::queryValue(const std::string& k) const {
  auto it = query.find(k);
  return it == query.end() ? "" : it->second;
}

// A body that does not parse gives null rather than an exception, so callers test for an object
// before they read fields.
json Logged::bodyJson() const {
  try {
    return json::parse(body);
  } catch (...) {
    return nullptr;
  }
}

// Files are listed with their size in place of their content. The body is put in raw and may not
// be valid UTF-8, so whoever dumps this needs the replacing error handler.
json Logged::toJson() const {
  json q = json::object();
  for (const auto& [k, v] : query) q[k] = v;
  json files_ = json::array();
  for (const auto& f : files)
    files_.push_back({{"name", f.name}, {"filename", f.filename}, {"contentType", f.contentType},
                      {"size", f.content.size()}});
  return {{"method", method}, {"path", path},   {"query", q},   {"headers", headers},
          {"body", body},
          {"files", files_},  {"fields", fields}};
}

FakeBackend::FakeBackend()
    : svr_(std::make_unique<httplib::Server>()),
      analysis_(std::make_unique<AnalysisService>()),
      projects_(std::make_unique<ProjectsService>()) {
  // A stalled, delayed or gated reply holds its worker thread while it waits. Spare workers must
  // remain, or the request that opens a gate could not be served.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  // Object-store uploads are read as they arrive (chunked or not), so a sink holds no body.
  svr_->Put("/oss/.*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // The content reader leaves req.body empty, so the bytes are handed to handle() separately.
    const std::string body = analysis_->readUpload(req, read);
    handle(&req, &res, &body);
  });
  // One pattern takes every path; the choice of an answer is made in route(), not in httplib's
  // table.
  const std::string all = R"(.*)";
  svr_->Get(all, h);
  svr_->Post(all, h);
  svr_->Put(all, h);
  svr_->Delete(all, h);
  svr_->Patch(all, h);
  svr_->Options(all, h);
  svr_->set_keep_alive_max_count(100);
  installServices();
}

// Stateful services of the fake back end, one line each; a reset installs them afresh.
void FakeBackend::installServices() {
  // The names are the keys in the kept file, so changing one orphans the part saved under it. Call
  // this without holding keepMu_, since keep() locks it.
  keep("projects", [this] { return projects_->kept(); }, [this](const json& j) { projects_->restore(j); });
  keep("analysis", [this] { return analysis_->kept(); }, [this](const json& j) { analysis_->restore(j); });
  installWritingRoutes(*this);
  installVoiceRoutes(*this);
  installRolesRoutes(*this);
  installScreenRoutes(*this);
  installPipelineRoutes(*this);
  installOneClickRoutes(*this);
  installDemoRoutes(*this);
}

// The server's threads use this object, so they must have ended before its members go.
FakeBackend::~FakeBackend() { stop(); }

// Port 0 takes any free port. The result is the port in use, or zero or less when binding failed,
// in which case no thread is started.
int FakeBackend::start(int port) {
  if (port == 0) {
    port_ = svr_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = svr_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return port_;
  // Binding is done before the thread starts, so port_ and url() are already right when requests
  // arrive.
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // Polls for up to about five seconds until the server runs, because httplib's stop() has an
  // effect only on a running server.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void FakeBackend::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Waiters are woken before the server is stopped: the join below waits for the workers, and one
  // asleep in a stall or at a gate would hold it up.
  cv_.notify_all();
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The key is appended as it is, without URL encoding. The address is right only after start() has
// set the port.
std::string FakeBackend::objectUrl(const std::string& k) const { return url() + "/oss/" + k; }

// A later reply for the same method and path replaces the earlier one.
void FakeBackend::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  persistent_[key(method, path)] = std::move(reply);
}

// Replies queue up and are used in order, one a request; when the queue is empty, the lasting
// answer shows again.
void FakeBackend::once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  oneShot_[key(method, path)].push_back(std::move(reply));
}

// Handlers also serve the "/__control/" paths that route() does not know itself. For other paths a
// scripted reply comes first.
void FakeBackend::onHandler(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[key(method, path)] = std::move(h);
}

// A lasting reply with an equal match is replaced in place; one-shot replies are appended. Among
// lasting replies the first match wins and extra parameters are ignored, so {a: 1} scripted before
// {a: 1, b: 2} also answers a=1&b=2.
void FakeBackend::onQuery(const std::string& method, const std::string& path,
                          std::map<std::string, std::string> match, Reply reply, bool once) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& list = byQuery_[key(method, path)];
  if (!once) {
    for (auto& e : list) {
      if (!e.once && e.match == match) {
        e.reply = std::move(reply);
        return;
      }
    }
  }
  list.push_back({std::move(match), std::move(reply), once});
}

// The two locks are taken one after the other, not nested. keptFile_ stays set, so a reset asked
// for over HTTP ends with handle() writing the emptied services over the kept file.
void FakeBackend::reset() {
  {
    std::lock_guard<std::mutex> lk(keepMu_);
    kept_.clear();
    // Without this, keep() would load the old world again when the services are installed below.
    keptDoc_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    byQuery_.clear();
    openGates_.clear();
    persistent_.clear();
    oneShot_.clear();
    handlers_.clear();
    log_.clear();
    objects_.clear();
    // inFlight_ is left alone: requests still being answered, among them the reset itself,
    // subtract themselves later, and a cleared count would fall below zero.
    mostInFlight_.clear();
    unscripted_.clear();
    analysis_->reset();
    projects_->reset();
  }
  installServices();
}

std::vector<Logged> FakeBackend::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

std::vector<std::string> FakeBackend::unscripted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return unscripted_;
}

// Works before or after keepIn(): a document already read is loaded here, otherwise keepIn() loads
// it later. Both load and save run under keepMu_, so they must not call keep(), resumed() or
// saveKept().
void FakeBackend::keep(const std::string& name, std::function<json()> save, std::function<void(const json&)> load) {
  std::lock_guard<std::mutex> lk(keepMu_);
  if (keptDoc_.is_object() && keptDoc_.contains(name)) load(keptDoc_[name]);
  kept_[name] = {std::move(save), std::move(load)};
}

std::string FakeBackend::keepIn(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lk(keepMu_);
  keptFile_ = file;
  keptDoc_ = nullptr;
  std::error_code ec;
  // No file yet is a fresh start, not a failure; the first save creates it.
  if (!std::filesystem::exists(file, ec)) return "";
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    keptDoc_ = json::parse(text.str());
  } catch (const std::exception&) {
    keptDoc_ = nullptr;
  }
  // An empty file fails to parse and ends here too, as does valid JSON that is not an object.
  if (!in || !keptDoc_.is_object()) {
    keptDoc_ = nullptr;
    return "the kept world " + file.string() + " cannot be read (remove it to start afresh)";
  }
  for (auto& [name, k] : kept_)
    if (keptDoc_.contains(name)) k.load(keptDoc_[name]);
  return "";
}

// Says whether a world was read, not whether one has been written: saveKept() leaves keptDoc_
// alone, so a first run stays false. A reset makes it false again.
bool FakeBackend::resumed() const {
  std::lock_guard<std::mutex> lk(keepMu_);
  return keptDoc_.is_object();
}

// Without a kept file this does nothing. The lock is held through the write, so two requests
// cannot write the same temporary file at once.
void FakeBackend::saveKept() {
  std::lock_guard<std::mutex> lk(keepMu_);
  if (keptFile_.empty()) return;
  json doc = json::object();
  for (auto& [name, k] : kept_) doc[name] = k.save();
  // Bytes that are not valid UTF-8 are replaced, since dump() would otherwise throw. A failed
  // write is printed and the request still gets its answer.
  if (auto err = writeAtomically(keptFile_, doc.dump(1, ' ', false, json::error_handler_t::replace)); !err.empty())
    std::cerr << "fake-backend: " << err << "\n";
}

std::vector<Logged> FakeBackend::requestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Logged> out;
  for (const auto& l : log_)
    if (l.path == path) out.push_back(l);
  return out;
}

// Counts requests logged since the last reset, earlier ones included, so to wait for one more,
// pass the present count plus one. False means the time ran out.
bool FakeBackend::waitForRequests(const std::string& path, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) {
             return l.path == path;
           })) >= count;
  });
}

std::map<std::string, int> FakeBackend::mostInFlight() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mostInFlight_;
}

std::map<std::string, std::string> FakeBackend::objects() const {
  std::lock_guard<std::mutex> lk(mu_);
  return objects_;
}

// True when the whole time passed, false when stop() cut it short. Other wake-ups, such as a newly
// logged request, do not shorten the wait.
bool FakeBackend::waitUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Has no time limit: it ends when the gate opens or the server stops. A gate stays open until a
// reset, so a chunk that arrives later passes at once.
bool FakeBackend::waitForGate(const std::string& gate) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return stopping_ || openGates_.count(gate) > 0; });
  return !stopping_;
}

Reply FakeBackend::route(const Logged& l) {
  // Preflights are answered before any script is looked at, so they do not use up a one-shot
  // reply.
  if (l.method == "OPTIONS") {
    Reply r;
    r.status = 204;
    return r;
  }
  if (l.path.rfind("/oss/", 0) == 0) {
    const std::string k = l.path.substr(5);
    std::lock_guard<std::mutex> lk(mu_);
    auto sk = key(l.method, l.path);
    // A scripted one-shot comes before the store, so a test can make one upload or download fail;
    // the store is not touched then.
    if (auto it = oneShot_.find(sk); it != oneShot_.end() && !it->second.empty()) {
      Reply r = it->second.front();
      it->second.pop_front();
      return r;
    }
    if (l.method == "PUT") {
      objects_[k] = l.body;
      Reply r;
      r.body = "";
      return r;
    }
    // A key that is not stored falls through to the scripts and services below.
    if (l.method == "GET" && objects_.count(k) != 0) {
      Reply r;
      r.contentType = "application/octet-stream";
      r.body = objects_[k];
      return r;
    }
  }
  // With control_ off, these paths are handled like ordinary requests.
  if (control_ && l.path.rfind("/__control/", 0) == 0) {
    Reply r;
    if (l.path == "/__control/analysis") return analysis_->control(l);
    if (l.path == "/__control/projects") return projects_->control(l);
    if (l.path == "/__control/reset") {
      reset();
      r.body = R"({"ok":true})";
    } else if (l.path == "/__control/open") {
      // Lets the chunks that wait for this gate go.
      const json g = l.bodyJson();
      if (!g.is_object() || !g.contains("gate") || !g["gate"].is_string()) return Reply::fail("gate must be a text", 400, 400);
      {
        // The gate is added under mu_, so a waiter cannot miss it between its check and its sleep.
        std::lock_guard<std::mutex> lk(mu_);
        openGates_.insert(g["gate"].get<std::string>());
      }
      cv_.notify_all();
      r.body = R"({"ok":true})";
    } else if (l.path == "/__control/unscripted") {
      r.body = json(unscripted()).dump();
    } else if (l.path == "/__control/inflight") {
      r.body = json(mostInFlight()).dump();
    } else if (l.path == "/__control/requests") {
      json arr = json::array();
      for (const auto& e : requests()) {
        if (e.path.rfind("/__control/", 0) != 0) arr.push_back(e.toJson());
      }
      r.body = arr.dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (l.path == "/__control/script") {
      json s = l.bodyJson();
      if (!s.is_object()) return Reply::fail("script must be an object", 400, 400);
      Reply rep;
      rep.status = s.value("status", 200);
      if (s.contains("body")) rep.body = s["body"].is_string() ? s["body"].get<std::string>() : s["body"].dump();
      // This builds a new Reply and so wins over "body". The fields below are set afterwards
      // because they would be lost here.
      if (s.contains("data")) rep = Reply::envelope(s["data"], s.value("success", true), s.value("code", 200), s.value("message", "success"));
      rep.contentType = s.value("contentType", rep.contentType);
      rep.delayMs = s.value("delayMs", 0);
      rep.stall = s.value("stall", false);
      rep.cutShortBy = s.value("cutShortBy", std::size_t{0});
      if (s.contains("chunks")) {
        for (const auto& c : s["chunks"]) {
          // Base64 carries bytes that JSON text cannot, such as a chunk that ends in the middle of
          // a UTF-8 character.
          const std::string bytes = c.contains("base64") ? fromBase64(c.value("base64", "")) : c.value("data", "");
          rep.chunks.push_back({bytes, c.value("delayMs", 0), c.value("gate", "")});
        }
      }
      if (s.contains("headers")) {
        for (auto& [hk, hv] : s["headers"].items()) rep.headers.emplace_back(hk, hv.get<std::string>());
      }
      const std::string m = s.value("method", "GET"), p = s.value("path", "/");
      if (s.contains("query")) {
        if (!s["query"].is_object()) return Reply::fail("query must be an object", 400, 400);
        std::map<std::string, std::string> match;
        // Values that are not text are compared in their JSON form, so {"page": 2} matches page=2.
        for (auto& [qk, qv] : s["query"].items()) match[qk] = qv.is_string() ? qv.get<std::string>() : qv.dump();
        onQuery(m, p, std::move(match), rep, s.value("once", false));
      } else if (s.value("once", false)) once(m, p, rep);
      else on(m, p, rep);
      r.body = R"({"ok":true})";
    } else {
      // The handler is copied out and called without mu_, which is not recursive: a handler that
      // calls back into this object would otherwise block itself.
      Handler service;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto it = handlers_.find(key(l.method, l.path)); it != handlers_.end()) service = it->second;
      }
      if (!service) return Reply::fail("unknown control route", 404, 404);
      return service(l);
    }
    return r;
  }
  if (l.path.rfind("/t/p/", 0) == 0) {
    std::lock_guard<std::mutex> lk(mu_);
    // A lasting reply scripted for the exact path turns the stock picture off and is found further
    // down.
    if (persistent_.count(key(l.method, l.path)) == 0) {
      Reply r;
      r.contentType = "image/png";
      r.body.assign(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng);
      return r;
    }
  }
  Handler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const std::string k = key(l.method, l.path);
    if (auto qi = byQuery_.find(k); qi != byQuery_.end()) {
      auto& list = qi->second;
      auto matches = [&l](const QueryReply& e) {
        // The presence check keeps a missing parameter from matching a scripted empty value.
        for (const auto& [mk, mv] : e.match)
          if (l.query.count(mk) == 0 || l.queryValue(mk) != mv) return false;
        return true;
      };
      // one-shot answers first, in the order they were scripted
      for (int pass = 0; pass < 2; ++pass) {
        for (auto it = list.begin(); it != list.end(); ++it) {
          // Pass 0 takes the one-shot entries and pass 1 the lasting ones; the test skips those of
          // the other kind.
          if (it->once != (pass == 0) || !matches(*it)) continue;
          // Copied before the erase, which destroys the entry.
          Reply r = it->reply;
          if (it->once) list.erase(it);
          return r;
        }
      }
    }
    if (auto it = oneShot_.find(k); it != oneShot_.end() && !it->second.empty()) {
      Reply r = it->second.front();
      it->second.pop_front();
      return r;
    }
    // A test's own answer for the path comes before the services' stateful ones.
    if (auto p = persistent_.find(k); p != persistent_.end()) return p->second;
    if (auto it = handlers_.find(k); it != handlers_.end()) h = it->second;
  }
  if (h) return h(l);
  // The first service to return a reply wins, so the order matters where two could answer the same
  // path.
  if (auto r = libraryRoute(l)) return *r;
  if (auto r = analysis_->route(l, url())) return *r;
  if (auto r = projects_->route(l)) return *r;
  if (auto r = coverPicture(l)) return *r;
  // Refused as the back end refuses a route it does not have, so the page shows its own failure
  // text; the log, the header and unscripted() tell a test what was missing.
  const std::string what = l.method + " " + l.path;
  {
    std::lock_guard<std::mutex> lk(mu_);
    unscripted_.push_back(what);
  }
  if (reportUnscripted_) std::cerr << "fake-backend: no answer for " << what << std::endl;
  Reply r = Reply::fail("", 404, 404);
  r.headers.emplace_back("X-Fake-Unscripted", what);
  return r;
}

// The pointers must be an httplib Request and Response. A body is passed for streamed uploads;
// null means the one in the request.
void FakeBackend::handle(const void* reqp, void* resp, const std::string* body) {
  const auto& req = *static_cast<const httplib::Request*>(reqp);
  auto& res = *static_cast<httplib::Response*>(resp);
  Logged l;
  l.method = req.method;
  l.path = req.path;
  for (const auto& [k, v] : req.params) l.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) l.headers[lower(k)] = v;
  l.body = body != nullptr ? *body : req.body;
  for (const auto& [name, f] : req.files) {
    // A form part without a file name counts as a plain field.
    if (f.filename.empty()) l.fields[name] = f.content;
    else l.files.push_back({f.name, f.filename, f.content_type, f.content});
  }
  const std::string flightKey = key(l.method, l.path);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Logged before the answer is chosen, so waitForRequests() also sees a request whose reply is
    // held back.
    log_.push_back(l);
    if (l.method != "OPTIONS") {
      int& now = ++inFlight_[flightKey];
      int& most = mostInFlight_[flightKey];
      if (now > most) most = now;
    }
  }
  cv_.notify_all();
  // counted until the answer is ready to send (its delay included)
  struct Landed {
    // A destructor does the counting down, so the early returns for stalls and stops are covered
    // too. Chunks and producers run after handle() returns and are not counted.
    FakeBackend* self;
    std::string k;
    bool counted;
    ~Landed() {
      if (!counted) return;
      std::lock_guard<std::mutex> lk(self->mu_);
      --self->inFlight_[k];
    }
  } landed{this, flightKey, l.method != "OPTIONS"};

  // The request takes effect here, before any stall or delay: a client that gives up waiting may
  // still have changed a service.
  Reply r = route(l);
  // what changes a service is kept before the answer goes
  if (l.method != "GET" && l.method != "OPTIONS" && l.path.rfind("/oss/", 0) != 0) saveKept();

  const std::string origin = req.get_header_value("Origin");
  res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  // The requested header names are echoed back, so a page may send custom headers without a change
  // here.
  const std::string reqHeaders = req.get_header_value("Access-Control-Request-Headers");
  res.set_header("Access-Control-Allow-Headers",
                 reqHeaders.empty() ? "Content-Type, Authorization, X-Tenant-Code" : reqHeaders);
  res.set_header("Access-Control-Max-Age", "600");

  // Holds the request open without an answer until stop(); the 503 merely ends the handler.
  if (r.stall) {
    while (waitUnlessStopping(std::chrono::milliseconds(200))) {
    }
    res.status = 503;
    return;
  }
  if (r.delayMs > 0 && !waitUnlessStopping(std::chrono::milliseconds(r.delayMs))) {
    res.status = 503;
    return;
  }
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (!r.chunks.empty()) {
    // The provider runs after this function has returned and r is gone, so the chunks and the
    // position live in shared pointers.
    auto chunks = std::make_shared<std::vector<Chunk>>(r.chunks);
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(
        r.contentType, [this, chunks, next](std::size_t, httplib::DataSink& sink) {
          // httplib calls this repeatedly and one call sends one chunk. A false result breaks the
          // connection off, while done() ends the body properly.
          if (*next >= chunks->size()) {
            sink.done();
            return true;
          }
          const Chunk& c = (*chunks)[(*next)++];
          if (c.delayMs > 0 && !waitUnlessStopping(std::chrono::milliseconds(c.delayMs))) return false;
          if (!c.gate.empty() && !waitForGate(c.gate)) return false;
          if (!c.data.empty() && !sink.write(c.data.data(), c.data.size())) return false;
          return true;
        });
    return;
  }
  if (r.status == 204) return;
  if (r.producer) {
    auto producer = r.producer;
    auto run = [this, producer](httplib::DataSink& sink) {
      // The producer gets a write function that returns false once the client is gone, and a sleep
      // function that returns false when the server stops.
      return producer([&sink](const char* d, std::size_t n) { return sink.is_writable() && sink.write(d, n); },
                      [this](int ms) { return waitUnlessStopping(std::chrono::milliseconds(ms)); });
    };
    if (r.contentLength >= 0) {
      // The offset is not passed on, so the producer must write exactly contentLength bytes in its
      // one call.
      res.set_content_provider(static_cast<std::size_t>(r.contentLength), r.contentType,
                               [run](std::size_t, std::size_t, httplib::DataSink& sink) { return run(sink); });
    } else {
      res.set_chunked_content_provider(r.contentType, [run](std::size_t, httplib::DataSink& sink) {
        if (!run(sink)) return false;
        sink.done();
        return true;
      });
    }
    return;
  }
  if (r.cutShortBy > 0) {
    auto body = std::make_shared<std::string>(r.body);
    // Announces more bytes than it sends: a body of 10 with cutShortBy 5 promises 15, sends 10,
    // and the next call, at offset 10, breaks off.
    res.set_content_provider(body->size() + r.cutShortBy, r.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= body->size()) return false;  // close before the rest
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
    return;
  }
  setPlainContent(res, r.body, r.contentType);
}

}  // namespace q::fake

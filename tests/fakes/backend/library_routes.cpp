/*
 * Answers the fixed manifest and release-check requests and serves GET /files/<name>, whose body
 * is written piece by piece while it is sent. The bytes are either those registered under the name
 * or generated from it, and query parameters script redirects, failures, pacing, stalls and early
 * closes. Registered files and request counts are process-wide, so they last until clearFakeFiles
 * empties them. The producer runs after libraryRoute has returned and works only on values it
 * captured.
 */
#include "tests/fakes/backend/library_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace q::fake {

namespace {

// Guards both maps below; files() and counts() don't lock, so callers must hold it.
std::mutex mu;
std::map<std::string, std::string>& files() {
  static std::map<std::string, std::string> f;
  return f;
}
std::map<std::string, int>& counts() {
  static std::map<std::string, int> c;
  return c;
}

// A cheap generator, one 64-bit word per 8 bytes: fast enough to stream hundreds of MiB.
std::uint64_t wordAt(std::uint64_t seed, std::uint64_t w) {
  std::uint64_t x = w * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// Each byte depends only on the seed and its absolute position, so pieces of any size join into
// the same content. Offset 5 takes bytes 5 to 7 of word 0, then goes on with word 1 from its
// lowest byte.
void fillGenerated(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint64_t pos = offset + i;
    const std::uint64_t x = wordAt(seed, pos / 8);
    for (unsigned k = static_cast<unsigned>(pos % 8); k < 8 && i < n; ++k, ++i) {
      out[i] = static_cast<char>(x >> (k * 8));
    }
  }
}

std::uint64_t seedOf(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Falls back to `def` when the parameter is missing, not a number or out of range.
long long queryNumber(const Logged& l, const std::string& k, long long def) {
  auto v = l.queryValue(k);
  if (v.empty()) return def;
  try {
    return std::stoll(v);
  } catch (...) {
    return def;
  }
}

// The query is a multimap, so keys come out sorted: size=9&rate=5 is counted under ?rate=5&size=9,
// and fakeFileRequests must be asked in that order.
std::string targetOf(const Logged& l) {
  std::string t = l.path;
  char sep = '?';
  for (const auto& [k, v] : l.query) {
    t += sep + k + "=" + v;
    sep = '&';
  }
  return t;
}

}  // namespace

// Equals what an unregistered file of this name and size streams, so a download can be compared
// with it.
std::string fakeFileBytes(const std::string& name, std::uint64_t size) {
  std::string s(size, '\0');
  fillGenerated(seedOf(name), 0, s.data(), s.size());
  return s;
}

void setFakeFile(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lk(mu);
  files()[name] = std::move(bytes);
}

void clearFakeFiles() {
  std::lock_guard<std::mutex> lk(mu);
  files().clear();
  counts().clear();
}

int fakeFileRequests(const std::string& target) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = counts().find(target);
  return it == counts().end() ? 0 : it->second;
}

std::optional<Reply> libraryRoute(const Logged& l) {
  // Unscripted, the tool set is complete and there is no newer release.
  if (l.method == "GET" && l.path == "/desktop/assets/manifest") {
    return Reply::envelope({{"version", "e2e"}, {"title", ""}, {"files", json::array()}});
  }
  if (l.method == "GET" && l.path == "/desktop/release/check") {
    return Reply::envelope({{"hasUpdate", false}, {"isForce", false}, {"latest", nullptr}});
  }
  if (l.method != "GET" || l.path.rfind("/files/", 0) != 0) return std::nullopt;
  const std::string name = l.path.substr(7);
  int seen = 0;
  std::shared_ptr<const std::string> registered;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Holds the count before this request: with failFirst=2, requests 0 and 1 fail and the third
    // goes through. Each distinct query has its own count.
    seen = counts()[targetOf(l)]++;
    // Copied under the lock, so replacing or clearing the file can't disturb a stream already
    // running.
    if (auto it = files().find(name); it != files().end()) registered = std::make_shared<std::string>(it->second);
  }
  Reply r;
  r.contentType = "application/octet-stream";
  if (auto to = l.queryValue("redirect"); !to.empty()) {
    r.status = 302;
    r.headers.emplace_back("Location", to);
    r.body = "moved";
    return r;
  }
  if (seen < queryNumber(l, "failFirst", 0)) {
    r.status = 500;
    r.body = "failing on purpose";
    return r;
  }
  if (auto st = queryNumber(l, "status", 0); st != 0) {
    r.status = static_cast<int>(st);
    r.body = "status on purpose";
    return r;
  }
  // An explicit size wins over the registered length; a negative one becomes 0, an empty body.
  const std::uint64_t size = registered && l.queryValue("size").empty()
                                 ? registered->size()
                                 : static_cast<std::uint64_t>(std::max(0LL, queryNumber(l, "size", 0)));
  const long long rate = queryNumber(l, "rate", 0);
  const long long stallAfter = queryNumber(l, "stallAfter", -1);
  const long long closeAfter = queryNumber(l, "closeAfter", -1);
  const std::uint64_t seed = seedOf(name);
  if (l.queryValue("nolength") != "1") r.contentLength = static_cast<long long>(size);
  r.producer = [=](const Reply::Write& write, const Reply::Wait& wait) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string buf(kPiece, '\0');
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent < size) {
      std::uint64_t limit = size;
      if (stallAfter >= 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(stallAfter));
      if (closeAfter >= 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(closeAfter));
      if (sent >= limit) {
        // With both limits set, the smaller one ends the sending and closeAfter decides that the
        // connection closes.
        if (closeAfter >= 0) return false;
        // Silent until the client goes away or the server stops.
        while (wait(50)) {
          // An empty write sends no data but tells whether the client has gone.
          if (!write("", 0)) return false;
        }
        return false;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - sent));
      if (rate > 0) {
        // About 50 ms worth per piece, at least one byte: rate=1000000 gives 50000 bytes, the
        // second piece due 50 ms after the start. Due times count from the start, so delays don't
        // add up.
        n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1LL, rate / 20)));
        const auto due = start + std::chrono::microseconds(static_cast<long long>(sent * 1'000'000 / rate));
        const auto now = std::chrono::steady_clock::now();
        if (due > now && !wait(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count())))
          return false;
      }
      if (registered) {
        // Reached when size exceeds the registered bytes: the connection closes after the last of
        // them.
        if (sent >= registered->size()) return false;
        n = std::min<std::size_t>(n, registered->size() - sent);
        std::copy_n(registered->data() + sent, n, buf.data());
      } else {
        fillGenerated(seed, sent, buf.data(), n);
      }
      if (!write(buf.data(), n)) return false;
      sent += n;
    }
    return true;
  };
  return r;
}

}  // namespace q::fake

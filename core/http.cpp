/*
 * Sends HTTP requests through libcurl, saves responses to files, escapes text for URLs and splits
 * event streams into events. httpSend loops with one curl handle and one Transfer per hop; the
 * callbacks share that Transfer, gather headers, store the body or pass it on, and leave flags
 * that tell httpSend why a transfer stopped. Redirects are handled in the loop, not by libcurl, so
 * that each next address and its headers can be checked. httpDownloadToFile wraps the request's
 * onBody and calls httpSend. SseParser keeps its state between feed() calls and needs finish()
 * when the stream ends.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/files.h"

namespace q {

namespace {

// curl_global_init must come before other libcurl use and is not thread-safe in every build, so
// call_once makes threads wait for the first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// scheme://host:port of a URL, lower-cased, with the default port filled in.
std::string originOf(const std::string& url) {
  // libcurl's own parser is used, so the comparison reads a URL as the transfer does. With
  // CURLU_DEFAULT_PORT, an https URL without a port equals one that spells out 443.
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    out = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  HttpHeaders headers;
  int headerStatus = 0;
  bool headersDelivered = false;
  bool tooLarge = false;
  bool stoppedByCallback = false;
  std::size_t received = 0;
  bool isRedirect = false;
  FILE* upload = nullptr;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new header block, since a 100 Continue or a proxy's reply can come
  // before the real response; clearing keeps the last block. In "HTTP/1.1 200 OK" the space is at
  // 8, so the three characters from 9 give 200.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    auto sp = line.find(' ');
    t->headerStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
  }
  return size * n;
}

std::size_t bodyCap(const HttpRequest& req) {
  // Zero means no explicit cap: a streamed body is then unlimited, while one collected in memory
  // gets kHttpMemoryBodyBytes.
  if (req.maxBodyBytes != 0) return req.maxBodyBytes;
  return req.onBody ? std::numeric_limits<std::size_t>::max() : kHttpMemoryBodyBytes;
}

// Returning a count other than len makes curl_easy_perform fail with a write error, so each early
// stop sets its flag first for httpSend to read.
size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const int st = t->headerStatus;
  // Bodies of redirects we are about to follow are not the caller's.
  if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && t->req->maxRedirects > 0) {
    t->isRedirect = true;
    return len;
  }
  // onHeaders runs just before the first body bytes; httpSend makes the call itself for a response
  // without a body.
  if (!t->headersDelivered) {
    t->headersDelivered = true;
    if (t->req->onHeaders) t->req->onHeaders(st, t->headers);
  }
  // The cap is tested before the chunk is handed on: with a cap of 100 and chunks of 60 and 50,
  // the total of 110 ends the transfer and the second chunk is not delivered.
  t->received += len;
  if (t->received > bodyCap(*t->req)) {
    t->tooLarge = true;
    return 0;
  }
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->stoppedByCallback = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, len);
  }
  return len;
}

// libcurl calls this even while no data moves, so a cancelled context is noticed on a stalled
// connection. A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK. libcurl gives 0 for an
// unknown total, which the request's callbacks receive as -1.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
               curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->ctx && t->req->ctx->done()) return 1;
  if (t->req->onDownloadProgress && !t->isRedirect)
    t->req->onDownloadProgress(dlNow, dlTotal > 0 ? dlTotal : -1);
  if (t->req->onUploadProgress) t->req->onUploadProgress(ulNow, ulTotal > 0 ? ulTotal : -1);
  return 0;
}

size_t onUploadRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return std::fread(buf, 1, size * n, t->upload);
}

}  // namespace

// httpSend drops these headers when a redirect leaves the first origin. A new header that carries
// a secret has to be added here, or it would follow the redirect.
bool isCredentialHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "X-Tenant-Code") ||
         iequals(name, "Cookie") || iequals(name, "Proxy-Authorization");
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// An HTTP error status such as 404 is a successful Result; errors are for transfers that fail, are
// refused or are stopped. The deadline is worked out once, as the earlier of the request's timeout
// and the context's, and the hops share it: a timeout of 30 s with 12 s spent leaves 18 s for the
// next hop.
Result<HttpResponse> httpSend(const HttpRequest& reqIn) {
  globalInit();
  HttpRequest req = reqIn;  // redirects may change method, url and headers
  HttpResponse resp;
  const std::string firstOrigin = originOf(req.url);
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (req.timeout) deadline = started + *req.timeout;
  if (req.ctx && req.ctx->deadline() && (!deadline || *req.ctx->deadline() < *deadline))
    deadline = req.ctx->deadline();

  for (int hop = 0;; ++hop) {
    if (req.ctx && req.ctx->done()) {
      return *req.ctx->err();
    }
    if (req.allowUrl && !req.allowUrl(req.url)) return Error("refused address: " + req.url);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("curl_easy_init failed");
    CURL* h = curl.get();
    Transfer t;
    t.req = &req;
    t.resp = &resp;
    resp.body.clear();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (req.receiveBufferBytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.receiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // A CURLOPT_TIMEOUT_MS of 0 would mean no limit, so a spent deadline must return here. A
      // remainder below one millisecond is cut to 0 and counts as spent.
      if (left.count() <= 0) return Error("context deadline exceeded", ErrorKind::Timeout);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    curl_slist* hdrs = nullptr;
    bool hasExpect = false;
    for (const auto& [k, v] : req.headers) {
      hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
      if (iequals(k, "Expect")) hasExpect = true;
    }
    // libcurl may add "Expect: 100-continue" to larger uploads and wait for the answer; a name
    // with nothing after the colon suppresses that header.
    if (!hasExpect) hdrs = curl_slist_append(hdrs, "Expect:");

    curl_mime* mime = nullptr;
    std::unique_ptr<FILE, int (*)(FILE*)> upload(nullptr, std::fclose);
    if (!req.multipart.empty()) {
      mime = curl_mime_init(h);
      for (const auto& p : req.multipart) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.fileName) curl_mime_filename(part, p.fileName->c_str());
        if (p.contentType) curl_mime_type(part, p.contentType->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.uploadFile) {
      upload.reset(std::fopen(req.uploadFile->c_str(), "rb"));
      if (!upload) {
        curl_slist_free_all(hdrs);
        return Error("open " + req.uploadFile->string() + ": " + errnoText(errno));
      }
      struct stat st {};
      ::fstat(fileno(upload.get()), &st);
      t.upload = upload.get();
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onUploadRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      if (!req.uploadChunked)
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.body) {
      // libcurl keeps this pointer without copying, so req.body must stay unchanged until
      // curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      // NOBODY rather than a custom verb: otherwise libcurl would wait for a body that a HEAD
      // response does not have.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    if (mime != nullptr) curl_mime_free(mime);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      if (t.tooLarge) return Error("response body larger than " + std::to_string(bodyCap(req)) + " bytes");
      if (t.stoppedByCallback) return Error("stopped by the reader");
      if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx && req.ctx->done()) return *req.ctx->err();
      std::string text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // A context deadline reads like one; our own limit says what it was.
        if (req.ctx && req.ctx->deadline() && deadline == req.ctx->deadline())
          return Error("context deadline exceeded", ErrorKind::Timeout);
        return Error("timeout: " + text, ErrorKind::Timeout).setTransportCode(rc);
      }
      return Error(text).setTransportCode(rc);
    }
    resp.status = static_cast<int>(status);
    resp.headers = t.headers;
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    resp.finalUrl = eff != nullptr ? eff : req.url;

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (redirect && loc != nullptr && req.maxRedirects > 0) {
      // With maxRedirects 2, hops 0 and 1 may redirect; a third redirect, at hop 2, gives 3 > 2
      // and fails. A maxRedirects of 0 does not get here and returns the redirect response itself.
      if (hop + 1 > req.maxRedirects) return Error("stopped after " + std::to_string(req.maxRedirects) + " redirects");
      std::string next = loc;
      // Compared with the first origin, not the previous one. Dropped headers are not put back if
      // a later hop returns to it.
      if (originOf(next) != firstOrigin) {
        req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                         [](const auto& kv) { return isCredentialHeader(kv.first); }),
                          req.headers.end());
      }
      // These redirects continue as a GET without a body, so the headers describing the body go
      // too. 307 and 308 keep the method and body, as does a 301 or 302 for a method other than
      // POST.
      if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.reset();
        req.multipart.clear();
        req.uploadFile.reset();
        req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                         [](const auto& kv) {
                                           return iequals(kv.first, "Content-Type") ||
                                                  iequals(kv.first, "Content-Length");
                                         }),
                          req.headers.end());
      }
      req.url = next;
      continue;
    }
    if (!t.headersDelivered && req.onHeaders) req.onHeaders(resp.status, resp.headers);
    return resp;
  }
}

Result<HttpResponse> httpDownloadToFile(HttpRequest req, const std::filesystem::path& path,
                                        unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + path.string() + ": " + errnoText(errno));
  bool writeFailed = false;
  int writeErr = 0;
  auto userBody = req.onBody;
  req.onBody = [&](std::string_view chunk) {
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeFailed = true;
        writeErr = errno;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return !userBody || userBody(chunk);
  };
  auto r = httpSend(req);
  const int closeRc = ::close(fd);
  // Checked before r, which would just say that the reader stopped. writeErr was kept in the
  // callback because later calls may change errno.
  if (writeFailed) return Error("write " + path.string() + ": " + errnoText(writeErr));
  if (r.ok() && closeRc != 0) return Error("close " + path.string() + ": " + errnoText(errno));
  return r;
}

namespace {
std::string escapeWith(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // unsigned char keeps bytes above 127 positive for isalnum and the shift: the byte 0xE9 gives
  // hex[14] and hex[9], so "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string escapePathSegment(std::string_view s) { return escapeWith(s, "-_.~$&+:=@"); }

// "&", "=" and "+" are escaped here, unlike in a path segment: "a&b" becomes "a%26b" and cannot
// start a new parameter.
std::string escapeQueryValue(std::string_view s) {
  // Query values: space as %20 is accepted by every server; keep the unreserved set.
  return escapeWith(s, "-_.~");
}

// Chunks may break anywhere. An unfinished line waits in buf_, and sawCR_ remembers a CR at the
// end of one chunk, so an LF at the start of the next is not taken for a blank line.
void SseParser::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (sawCR_) {
      sawCR_ = false;
      if (c == '\n') continue;  // CRLF is one line end
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r') sawCR_ = true;
      line(buf_);
      buf_.clear();
    } else {
      buf_ += c;
    }
  }
}

void SseParser::finish() {
  if (!buf_.empty()) {
    line(buf_);
    buf_.clear();
  }
  if (hasData_) line("");
}

void SseParser::line(std::string_view l) {
  if (first_) {
    first_ = false;
    if (l.size() >= 3 && static_cast<unsigned char>(l[0]) == 0xEF &&
        static_cast<unsigned char>(l[1]) == 0xBB && static_cast<unsigned char>(l[2]) == 0xBF)
      l.remove_prefix(3);
  }
  if (l.empty()) {
    if (hasData_) {
      if (cur_.event.empty()) cur_.event = "message";
      // Each data line added a newline, so "a" and "b" stand as "a\nb\n" and lose the last one
      // here.
      if (!cur_.data.empty() && cur_.data.back() == '\n') cur_.data.pop_back();
      onEvent_(cur_);
    }
    // The id carries over to later events until another id line changes it; the other fields start
    // afresh.
    const std::string lastId = cur_.id;
    cur_ = SseEvent{};
    cur_.id = lastId;
    hasData_ = false;
    return;
  }
  if (l.front() == ':') return;  // comment
  std::string_view field = l, value;
  auto colon = l.find(':');
  if (colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    cur_.data.append(value);
    cur_.data += '\n';
    hasData_ = true;
  } else if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) cur_.id = std::string(value);
  }
}

}  // namespace q

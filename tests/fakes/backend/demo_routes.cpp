#include "tests/fakes/backend/demo_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/backend/writing_routes.h"

namespace q::fake {

namespace {

const std::string kCovers = "/stand-in/covers/";

// Wall-clock time since the epoch, so a createdMs restored from kept data still compares with the
// present in a later process.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// restoreJobs fills this by position from a brace list, so the order of the fields matters.
struct CoverJob {
  std::string id;
  json projectId;
  std::string prompt;
  int width = 640, height = 360;
  long long createdMs = 0;
  bool canceled = false;
  // it waits for a worker until pendingMs after its submission, and is drawn until drawnMs
  long long pendingMs = 0, drawnMs = 0;
};

// The mutex guards jobs and next. The two times are set before the handlers are installed and only
// read afterwards.
struct CoverJobs {
  long long pendingMs = 1000, drawnMs = 3000;
  std::mutex mu;
  std::vector<CoverJob> jobs;  // in submission order
  long long next = 1;

  // The caller must hold the mutex, and the pointer is good only until the list changes.
  CoverJob* find(const std::string& id) {
    for (auto& j : jobs)
      if (j.id == id) return &j;
    return nullptr;
  }
};

// With 1000 and 3000, a job is pending at 999 ms, processing from 1000 and done from 3000. A
// cancelled job stays so at any age.
std::string statusOf(const CoverJob& j) {
  if (j.canceled) return "canceled";
  const long long age = nowMs() - j.createdMs;
  return age < j.pendingMs ? "pending" : age < j.drawnMs ? "processing" : "done";
}

// "16:9" and the like: the long side 640 pixels; anything else 16:9.
void sizeOf(const std::string& ratio, int& width, int& height) {
  int w = 0, h = 0;
  if (std::sscanf(ratio.c_str(), "%d:%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 100 || h > 100) w = 16, h = 9;
  // 4:3 gives 640x480 and 9:16 gives 360x640. The floor of 16 matters for thin ratios: 1:100 would
  // come to 6 pixels, which coverPicture refuses.
  width = w >= h ? 640 : std::max(16, 640 * w / h);
  height = w >= h ? std::max(16, 640 * h / w) : 640;
}

json jobJson(const CoverJob& j, const std::string& base) {
  // Taken once, so that the status and the address agree even if the job finishes in between.
  const std::string status = statusOf(j);
  const std::string picture =
      base + kCovers + j.id + "-" + std::to_string(j.width) + "x" + std::to_string(j.height) + ".bmp";
  return {{"job_id", j.id},
          {"project_id", j.projectId},
          {"status", status},
          {"queue_position", 0},
          {"error_msg", ""},
          {"result_image_url", status == "done" ? picture : ""}};
}

json keptOf(CoverJobs& c) {
  json list = json::array();
  for (const auto& j : c.jobs)
    list.push_back({{"id", j.id}, {"project_id", j.projectId}, {"prompt", j.prompt}, {"width", j.width},
                    {"height", j.height}, {"created_ms", j.createdMs}, {"canceled", j.canceled},
                    {"pending_ms", j.pendingMs}, {"drawn_ms", j.drawnMs}});
  return {{"jobs", list}, {"next", c.next}};
}

void restoreJobs(CoverJobs& c, const json& kept) {
  if (!kept.is_object()) return;
  c.jobs.clear();
  for (const auto& k : kept.value("jobs", json::array())) {
    // An entry without a text id is dropped. Other missing fields get defaults; with both times at
    // 0, a job that isn't cancelled counts as done.
    if (!k.is_object() || !k.value("id", json()).is_string()) continue;
    c.jobs.push_back({k["id"].get<std::string>(), k.value("project_id", json()), k.value("prompt", ""), k.value("width", 640),
                      k.value("height", 360), k.value("created_ms", 0LL), k.value("canceled", false),
                      k.value("pending_ms", 0LL), k.value("drawn_ms", 0LL)});
  }
  // The counter never goes back, so ids already given out aren't repeated: 5 here and 3 in the
  // kept data stays 5.
  c.next = std::max(c.next, kept.value("next", 1LL));
}

// Each callback holds the shared pointer, which keeps the jobs alive as long as one of them
// exists. Two handlers hold the backend by reference, so it must outlive them.
void installCoverJobs(FakeBackend& backend, long long pendingMs, long long drawnMs) {
  auto covers = std::make_shared<CoverJobs>();
  covers->pendingMs = pendingMs;
  // With a drawing time below the waiting time, a job goes straight from pending to done.
  covers->drawnMs = std::max(pendingMs, drawnMs);
  backend.keep(
      "covers",
      [covers] {
        std::lock_guard<std::mutex> lk(covers->mu);
        return keptOf(*covers);
      },
      [covers](const json& kept) {
        std::lock_guard<std::mutex> lk(covers->mu);
        restoreJobs(*covers, kept);
      });
  const std::string p = "/desktop/project/";

  backend.onHandler("POST", p + "generateCover", [covers](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object()) return Reply::fail("参数错误", 400);
    // Kept as JSON, so that a number or a text comes back in the type it was sent in.
    const json project = b.value("project_id", json());
    if (!(project.is_number_integer() || (project.is_string() && !project.get<std::string>().empty())))
      return Reply::fail("project_id 不能为空", 400);
    const json prompt = b.value("prompt", json(""));
    if (!prompt.is_string() || prompt.get<std::string>().empty()) return Reply::fail("提示词不能为空", 400);
    std::lock_guard<std::mutex> lk(covers->mu);
    CoverJob j;
    j.id = "C" + std::to_string(covers->next++);
    j.projectId = project;
    j.prompt = prompt.get<std::string>();
    const json ratio = b.value("aspect_ratio", json(""));
    sizeOf(ratio.is_string() ? ratio.get<std::string>() : "", j.width, j.height);
    j.createdMs = nowMs();
    // Copied into the job, so a restored job keeps its own times whatever the current settings
    // are.
    j.pendingMs = covers->pendingMs;
    j.drawnMs = covers->drawnMs;
    covers->jobs.push_back(j);
    return Reply::envelope({{"job_id", j.id}});
  });

  backend.onHandler("GET", p + "coverJobStatus", [covers, &backend](const Logged& l) {
    std::lock_guard<std::mutex> lk(covers->mu);
    const CoverJob* j = covers->find(l.queryValue("job_id"));
    if (!j) return Reply::fail("任务不存在", 404);
    return Reply::envelope(jobJson(*j, backend.url()));
  });

  backend.onHandler("POST", p + "cancelCoverJob", [covers](const Logged& l) {
    const json b = l.bodyJson();
    std::lock_guard<std::mutex> lk(covers->mu);
    CoverJob* j = covers->find(b.is_object() && b.value("job_id", json()).is_string() ? b["job_id"].get<std::string>() : "");
    if (!j) return Reply::fail("任务不存在", 404);
    // Only a waiting job can be cancelled; a second cancel finds "canceled" and is refused too.
    if (statusOf(*j) != "pending") return Reply::fail("任务正在生成中，无法取消", 400);
    j->canceled = true;
    return Reply::envelope(nullptr);
  });

  // the latest first
  backend.onHandler("GET", p + "coverJobList", [covers, &backend](const Logged& l) {
    long long limit = 20;
    // std::stoll throws on text that isn't a number or doesn't fit, and the limit then stays 20.
    // Zero or a negative limit gives an empty list.
    try {
      if (!l.queryValue("limit").empty()) limit = std::stoll(l.queryValue("limit"));
    } catch (...) {
    }
    std::lock_guard<std::mutex> lk(covers->mu);
    json list = json::array();
    for (auto it = covers->jobs.rbegin(); it != covers->jobs.rend() && static_cast<long long>(list.size()) < limit; ++it)
      list.push_back(jobJson(*it, backend.url()));
    return Reply::envelope({{"list", list}});
  });
}

// A 24-bit bottom-up BMP: a gradient in the job's colours with a lighter band where a poster's
// title would go.
std::string coverBmp(const std::string& job, int w, int h) {
  std::size_t seed = 0;
  // Unsigned arithmetic wraps on overflow, so a long id is fine, and the same id gives the same
  // colours each time.
  for (unsigned char c : job) seed = seed * 131 + c;
  const int top[3] = {static_cast<int>(40 + seed % 90), static_cast<int>(30 + seed / 7 % 70), static_cast<int>(80 + seed / 49 % 120)};
  const int bottom[3] = {top[2] / 3, top[0] / 3, top[1] / 3};
  // BMP rows are padded to a multiple of four bytes: 45 pixels take 135 bytes and are stored as
  // 136.
  const int stride = (w * 3 + 3) & ~3;
  const unsigned data = static_cast<unsigned>(stride * h);
  std::string b = "BM";
  // Lowest byte first, as the format demands, whatever the byte order of the machine.
  auto u32 = [&b](unsigned v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&b](unsigned v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
  };
  // The pixels start after the 14-byte file header and the 40-byte info header, hence 54.
  u32(54 + data);
  u32(0);
  u32(54);
  u32(40);
  u32(static_cast<unsigned>(w));
  u32(static_cast<unsigned>(h));
  u16(1);
  u16(24);
  u32(0);
  u32(data);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int row = 0; row < h; ++row) {
    const int y = h - 1 - row;  // rows are stored from the bottom
    // For a height of 360 the band covers rows 224 to 279 from the top.
    const bool band = y > h * 62 / 100 && y < h * 78 / 100;
    for (int x = 0; x < w; ++x) {
      const bool inset = band && x > w / 10 && x < w * 9 / 10;
      for (int c = 2; c >= 0; --c) {  // blue, green, red
        // Multiplied before dividing, since y / h alone would be 0 in integers.
        int v = top[c] + (bottom[c] - top[c]) * y / h;
        if (inset) v = std::min(255, v + 90);
        b += static_cast<char>(v);
      }
    }
    b.append(static_cast<std::size_t>(stride - w * 3), '\0');
  }
  return b;
}

}  // namespace

std::optional<Reply> coverPicture(const Logged& l) {
  if (l.method != "GET" || l.path.rfind(kCovers, 0) != 0) return std::nullopt;
  const std::string name = l.path.substr(kCovers.size());
  // The last dash is the separator, so an id may contain dashes itself: C1-640x360.bmp gives C1,
  // 640 and 360.
  const auto dash = name.rfind('-');
  int w = 0, h = 0;
  char end[8] = {};
  // The suffix is read as at most seven characters, which with the terminator fill the array. The
  // upper size limit holds a picture to about 12 MB.
  if (dash == std::string::npos || dash == 0 || std::sscanf(name.c_str() + dash + 1, "%dx%d%7s", &w, &h, end) != 3 ||
      std::string(end) != ".bmp" || w < 16 || h < 16 || w > 2000 || h > 2000)
    return std::nullopt;
  Reply r;
  r.contentType = "image/bmp";
  r.body = coverBmp(name.substr(0, dash), w, h);
  return r;
}

void installDemoRoutes(FakeBackend& backend) {
  backend.onHandler("POST", "/__control/demoStandIns", [&backend](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object()) return Reply::fail("demo stand-ins want an object", 400, 400);
    const json voices = b.value("voices", json::object());
    const json titles = b.value("titles", json::array());
    if (!voices.is_object() || !titles.is_array()) return Reply::fail("voices is an object, titles a list", 400, 400);

    // The lists are captured by value, because the handlers run after the control request and its
    // body are gone.
    backend.onHandler("GET", "/desktop/style/voiceList", [voices](const Logged& req) {
      const json list = voices.value(req.queryValue("engine"), json::array());
      return Reply::envelope({{"voices", list}, {"engine_alias", ""}});
    });
    backend.onHandler("POST", "/desktop/chapter/copywritingTitle", [titles](const Logged& req) {
      const json body = req.bodyJson();
      if (!body.is_object() || !body.value("scene_text", json("")).is_string() || body.value("scene_text", "").empty())
        return Reply::fail("scene_text 不能为空", 400);
      return streamed(json{{"json", titles}}.dump());
    });
    installCoverJobs(backend, b.value("coverPendingMs", 1000LL), b.value("coverDrawnMs", 3000LL));
    Reply r;
    r.body = R"({"ok":true})";
    return r;
  });
}

}  // namespace q::fake

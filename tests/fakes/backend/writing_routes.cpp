#include "tests/fakes/backend/writing_routes.h"

#include <map>
#include <memory>
#include <mutex>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

namespace {

struct ChapterStore {
  std::mutex mu;
  // project code -> chapter index -> chapter fields
  std::map<std::string, std::map<long long, json>> projects;

  json list(const std::string& code) {
    std::lock_guard<std::mutex> lk(mu);
    json out = json::array();
    for (const auto& [index, ch] : projects[code]) out.push_back(ch);
    return out;
  }
};

long long indexOf(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return -1;
}

}  // namespace

void installWritingRoutes(FakeBackend& backend) {
  auto store = std::make_shared<ChapterStore>();

  backend.onHandler("GET", "/desktop/chapter/list", [store](const Logged& l) {
    return Reply::envelope({{"chapters", store->list(l.queryValue("project_code"))}});
  });

  // Replaces the sent fields of one chapter, as the real back end does.
  backend.onHandler("POST", "/desktop/chapter/save", [store](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("chapter_index")) return Reply::fail("chapter_index 不能为空", 400);
    const long long index = indexOf(b["chapter_index"]);
    if (index < 0) return Reply::fail("chapter_index 无效", 400);
    std::lock_guard<std::mutex> lk(store->mu);
    json& ch = store->projects[b.value("project_code", "")][index];
    if (!ch.is_object()) ch = json{{"chapter_index", index}};
    for (const auto& [k, v] : b.items())
      if (k != "project_code") ch[k] = v;
    ch["chapter_index"] = index;
    return Reply::envelope({{"success", true}});
  });

  backend.onHandler("POST", "/desktop/chapter/clear", [store](const Logged& l) {
    const json b = l.bodyJson();
    const std::string code = b.is_object() ? b.value("project_code", "") : "";
    std::lock_guard<std::mutex> lk(store->mu);
    for (auto& [index, ch] : store->projects[code]) ch["script"] = "";
    return Reply::envelope(nullptr);
  });

  // POST {"project_code", "chapters": [...]} seeds a project; GET ?project_code= reads it.
  backend.onHandler("POST", "/__control/chapters", [store](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("chapters") || !b["chapters"].is_array())
      return Reply::fail("chapters must be a list", 400, 400);
    std::map<long long, json> seeded;
    for (const auto& ch : b["chapters"]) {
      if (!ch.is_object()) continue;
      seeded[indexOf(ch.value("chapter_index", json(-1)))] = ch;
    }
    std::lock_guard<std::mutex> lk(store->mu);
    store->projects[b.value("project_code", "")] = std::move(seeded);
    Reply r;
    r.body = R"({"ok":true})";
    return r;
  });
  backend.onHandler("GET", "/__control/chapters", [store](const Logged& l) {
    Reply r;
    r.body = store->list(l.queryValue("project_code")).dump();
    return r;
  });
}

}  // namespace q::fake

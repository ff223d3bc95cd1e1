#include "tests/fakes/backend/writing_routes.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/projects_routes.h"

namespace q::fake {

namespace {

struct ChapterStore {
  std::mutex mu;
  // project code -> chapter index -> chapter fields
  std::map<std::string, std::map<long long, json>> projects;
  // project code -> chapter index -> the script the generator answers for it
  std::map<std::string, std::map<long long, std::string>> generated;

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

std::string sseFrame(const json& frame) { return "data: " + frame.dump() + "\n\n"; }

}  // namespace

Reply streamed(const std::string& text) {
  std::vector<std::string> frames = {sseFrame({{"ready", true}})};
  const std::size_t step = 24;  // bytes
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = characterBoundary(text, i + step);
    frames.push_back(sseFrame({{"delta", text.substr(i, end - i)}}));
    i = end;
  }
  frames.push_back(sseFrame({{"done", true}, {"model", "fake"}}));
  return Reply::sse(frames, 5);
}

namespace {

void installGenerator(FakeBackend& backend, const std::shared_ptr<ChapterStore>& store) {
  // The script generator stores what it generated in the chapter before its stream ends, as the
  // real one does. Installed by /__control/generatedScripts only, so that answers scripted for
  // the path stay in force in the tests that do not use it (a reset removes it again).
  backend.onHandler("POST", "/desktop/chapter/generateScript", [store](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object()) return Reply::fail("参数错误", 400);
    const std::string code = b.value("project_code", "");
    const long long index = indexOf(b.value("chapter_index", json(-1)));
    std::string text;
    {
      std::lock_guard<std::mutex> lk(store->mu);
      // the project's own script, else one set for every project (the demo world's)
      const auto scriptOf = [&](const std::string& owner) -> const std::string* {
        auto& scripts = store->generated[owner];
        auto it = scripts.find(index);
        return it == scripts.end() ? nullptr : &it->second;
      };
      const std::string* found = scriptOf(code);
      if (!found) found = scriptOf("");
      if (!found) return Reply::fail("没有可生成的脚本", 500);
      text = *found;
      json& ch = store->projects[code][index];
      if (!ch.is_object()) ch = json{{"chapter_index", index}};
      ch["script"] = text;
    }
    return streamed(text);
  });
}

}  // namespace

void installWritingRoutes(FakeBackend& backend) {
  auto store = std::make_shared<ChapterStore>();

  // The chapters are the projects' copy and scripts: kept with the world.
  backend.keep(
      "chapters",
      [store] {
        std::lock_guard<std::mutex> lk(store->mu);
        json out = json::object();
        for (const auto& [code, chapters] : store->projects) {
          json list = json::array();
          for (const auto& [index, ch] : chapters) list.push_back(ch);
          out[code] = list;
        }
        return out;
      },
      [store](const json& kept) {
        if (!kept.is_object()) return;
        std::lock_guard<std::mutex> lk(store->mu);
        store->projects.clear();
        for (const auto& [code, list] : kept.items())
          for (const auto& ch : list.is_array() ? list : json::array())
            if (ch.is_object() && indexOf(ch.value("chapter_index", json(-1))) >= 0)
              store->projects[code][indexOf(ch["chapter_index"])] = ch;
      });

  // A project's progress as the back end reports it: recognised once the analysis holds results,
  // the copy and the script once a chapter has them.
  backend.projects().setProgress([store, &backend](const std::string& code) {
    const auto done = [](bool d) { return d ? 100 : 0; };
    bool copy = false, script = false;
    const auto filled = [](const json& ch, const char* k) { return ch.contains(k) && ch[k].is_string() && !ch[k].get<std::string>().empty(); };
    for (const auto& ch : store->list(code)) {
      copy = copy || filled(ch, "summary");
      script = script || filled(ch, "script");
    }
    return json{{"preprocess", done(!backend.analysis().saves(code).empty())}, {"outline", done(copy)}, {"script", done(script)}};
  });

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

  // "field" "both" empties the copy and the script of every chapter; "script" (or none) the script.
  backend.onHandler("POST", "/desktop/chapter/clear", [store](const Logged& l) {
    const json b = l.bodyJson();
    const std::string code = b.is_object() ? b.value("project_code", "") : "";
    const std::string field =
        b.is_object() && b.contains("field") && b["field"].is_string() ? b["field"].get<std::string>() : "script";
    if (field != "both" && field != "script") return Reply::fail("field 无效", 400);
    std::lock_guard<std::mutex> lk(store->mu);
    for (auto& [index, ch] : store->projects[code]) {
      ch["script"] = "";
      if (field == "both") ch["summary"] = "";
    }
    return Reply::envelope(nullptr);
  });

  // Streams the lines back with the language in front of each content.
  backend.onHandler("POST", "/desktop/chapter/subtitleTranslation", [](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("subtitle") || !b["subtitle"].is_array()) return Reply::fail("subtitle 不能为空", 400);
    json out = json::array();
    for (const auto& line : b["subtitle"]) {
      json t = line;
      if (t.is_object()) t["content"] = "[" + b.value("language", "") + "] " + t.value("content", "");
      out.push_back(t);
    }
    return streamed(json{{"subtitle", out}}.dump());
  });

  // POST {"project_code", "scripts": {"<chapter index>": "<script text>"}}; without a project code,
  // the scripts of every project that has none of its own.
  backend.onHandler("POST", "/__control/generatedScripts", [store, &backend](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("scripts") || !b["scripts"].is_object())
      return Reply::fail("scripts must be an object", 400, 400);
    std::lock_guard<std::mutex> lk(store->mu);
    auto& scripts = store->generated[b.value("project_code", "")];
    scripts.clear();
    for (const auto& [k, v] : b["scripts"].items()) {
      char* end = nullptr;
      const long long index = std::strtoll(k.c_str(), &end, 10);
      if (end == k.c_str() || *end != '\0') return Reply::fail("chapter index keys must be numbers", 400, 400);
      scripts[index] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    installGenerator(backend, store);
    Reply r;
    r.body = R"({"ok":true})";
    return r;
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

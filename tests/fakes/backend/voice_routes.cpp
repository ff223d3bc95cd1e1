/*
 * Answers the voice style routes from one in-memory list, which a keep hook can hand out and take
 * back as JSON. The handlers share one store and lock its mutex before they touch it. The page's
 * routes answer in the usual envelope, while the control routes, with which a test seeds and reads
 * the list, answer a good request with bare JSON.
 */
#include "tests/fakes/backend/voice_routes.h"

#include <memory>
#include <mutex>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

namespace {

// The methods do not lock: the caller holds mu for as long as it uses what find returned, since
// that points into the vector and adding or erasing a style can invalidate it.
struct StyleStore {
  std::mutex mu;
  std::vector<json> styles;
  long long nextId = 100;

  json* find(long long id) {
    for (auto& s : styles)
      if (s.value("id", 0LL) == id) return &s;
    return nullptr;
  }
  void onlyDefault(long long id) {
    for (auto& s : styles) s["is_default"] = s.value("id", 0LL) == id ? 1 : 0;
  }
};

// Gives 0 when there is no usable id: no such field, a fraction, or text that does not start with
// a number. Both 12 and "12" give 12.
long long idOf(const json& b) {
  if (!b.is_object() || !b.contains("id")) return 0;
  const json& v = b["id"];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

Reply plain(const json& v) {
  Reply r;
  r.body = v.dump();
  return r;
}

}  // namespace

void installVoiceRoutes(FakeBackend& backend) {
  auto store = std::make_shared<StyleStore>();

  backend.keep(
      "styles",
      [store] {
        std::lock_guard<std::mutex> lk(store->mu);
        return json{{"styles", store->styles}, {"nextId", store->nextId}};
      },
      [store](const json& kept) {
        // Anything but an object leaves the present styles as they are.
        if (!kept.is_object()) return;
        std::lock_guard<std::mutex> lk(store->mu);
        store->styles.clear();
        for (const auto& st : kept.value("styles", json::array()))
          if (st.is_object()) store->styles.push_back(st);
        // Without a kept counter the present one goes on.
        store->nextId = kept.value("nextId", store->nextId);
      });

  backend.onHandler("GET", "/desktop/style/list", [store](const Logged&) {
    std::lock_guard<std::mutex> lk(store->mu);
    return Reply::envelope({{"styles", store->styles}});
  });

  // A new style (id 0) gets the next id; a default one makes every other one not default.
  backend.onHandler("POST", "/desktop/style/save", [store](const Logged& l) {
    json b = l.bodyJson();
    if (!b.is_object()) return Reply::fail("参数错误", 400);
    if (b.value("name", "").empty()) return Reply::fail("风格名称不能为空", 400);
    std::lock_guard<std::mutex> lk(store->mu);
    long long id = idOf(b);
    if (id == 0) {
      // The first new style gets 100, the next 101.
      id = store->nextId++;
      b["id"] = id;
      store->styles.push_back(b);
    } else if (json* s = store->find(id)) {
      *s = b;
    } else {
      return Reply::fail("风格不存在", 404);
    }
    // Runs once the style is in the list, so that its own flag is set in the same pass that clears
    // the others.
    if (b.value("is_default", 0) == 1) store->onlyDefault(id);
    return Reply::envelope({{"style", *store->find(id)}});
  });

  backend.onHandler("POST", "/desktop/style/delete", [store](const Logged& l) {
    const long long id = idOf(l.bodyJson());
    std::lock_guard<std::mutex> lk(store->mu);
    const auto before = store->styles.size();
    std::erase_if(store->styles, [id](const json& s) { return s.value("id", 0LL) == id; });
    // An unchanged count means that no style had this id.
    if (store->styles.size() == before) return Reply::fail("风格不存在", 404);
    return Reply::envelope(nullptr);
  });

  backend.onHandler("POST", "/desktop/style/setDefault", [store](const Logged& l) {
    const long long id = idOf(l.bodyJson());
    std::lock_guard<std::mutex> lk(store->mu);
    // Checked first, because onlyDefault with an unknown id would leave no style as the default.
    if (!store->find(id)) return Reply::fail("风格不存在", 404);
    store->onlyDefault(id);
    return Reply::envelope(nullptr);
  });

  // POST {"styles": [...]} seeds the store; GET reads it.
  backend.onHandler("POST", "/__control/styles", [store](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("styles") || !b["styles"].is_array())
      return Reply::fail("styles must be a list", 400, 400);
    std::lock_guard<std::mutex> lk(store->mu);
    // Seeding replaces the whole list but leaves the id counter alone.
    store->styles.clear();
    for (const auto& s : b["styles"])
      if (s.is_object()) store->styles.push_back(s);
    return plain({{"ok", true}});
  });
  backend.onHandler("GET", "/__control/styles", [store](const Logged&) {
    std::lock_guard<std::mutex> lk(store->mu);
    return plain(store->styles);
  });
}

}  // namespace q::fake

#include "tests/fakes/backend/oneclick_routes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/writing_routes.h"
#include "tests/fakes/speech/tone.h"

namespace q::fake {

namespace {

struct OneClickState {
  std::mutex mu;
  std::string copy = "雨夜里，他终于明白了真相。这一夜，所有人的命运都被改写。";
  json material;         // null: the default material in the object store
  std::string refusal;   // non-empty: the music choice refuses with it
};

bool hasNonAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

Reply ok() {
  Reply r;
  r.body = R"({"ok":true})";
  return r;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Each voice its own pitch, so two voices are told apart by ear.
double pitchOf(const json& voice) {
  const std::string v = voice.is_string() ? voice.get<std::string>() : voice.dump();
  std::size_t h = 0;
  for (unsigned char c : v) h = h * 31 + c;
  return 330 + 110.0 * static_cast<double>(h % 3);
}

}  // namespace

void installOneClickRoutes(FakeBackend& backend) {
  auto state = std::make_shared<OneClickState>();

  backend.onHandler("POST", "/desktop/chapter/detectLanguage", [](const Logged& l) {
    const json b = l.bodyJson();
    const std::string text = b.is_object() ? b.value("text", "") : "";
    if (text.empty()) return Reply::fail("text 不能为空", 400);
    return Reply::envelope({{"language", hasNonAscii(text) ? "中文" : "English"}});
  });

  // The copy comes back as the generator's JSON object; the page saves it itself.
  backend.onHandler("POST", "/desktop/chapter/generateOutline", [state](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || b.value("scene_text", "").empty()) return Reply::fail("scene_text 不能为空", 400);
    std::lock_guard<std::mutex> lk(state->mu);
    return streamed(json{{"outline", state->copy}}.dump());
  });

  // The copywriting agent in two rounds, as the real one goes about it: a conversation without tool
  // results first asks for the scenes and the film's facts; once the page sends them, the copy
  // comes between the copy marks.
  backend.onHandler("POST", "/desktop/chapter/copywritingAgent", [state](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("messages") || !b["messages"].is_array() || b["messages"].empty())
      return Reply::fail("messages 不能为空", 400);
    const bool gathered = b.contains("tool_results") && b["tool_results"].is_array() && !b["tool_results"].empty();
    if (!gathered) return streamed("好的，我先看看分镜和影片资料。{{GET_SCENES}}{{GET_MOVIE_INFO}}");
    std::lock_guard<std::mutex> lk(state->mu);
    return streamed("资料都拿到了，这是文案：\n{{SCRIPT_START}}\n" + state->copy + "\n{{SCRIPT_END}}");
  });

  backend.onHandler("POST", "/desktop/voice-material/selectAutoBgm", [state, &backend](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || b.value("project_code", "").empty()) return Reply::fail("project_code 不能为空", 400);
    std::lock_guard<std::mutex> lk(state->mu);
    if (!state->refusal.empty()) {
      Reply r = Reply::fail(state->refusal);
      json body = json::parse(r.body);
      body["msg"] = state->refusal;
      r.body = body.dump();
      return r;
    }
    json m = state->material.is_object()
                 ? state->material
                 : json{{"id", 901}, {"name", "雨夜钢琴"}, {"audio_url", backend.objectUrl("auto-bgm.mp3")}, {"ext", "mp3"}};
    return Reply::envelope({{"material", m}});
  });

  // The style preview: two seconds of the voice's tone, never from the cache.
  backend.onHandler("POST", "/desktop/style/previewVoice", [](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("voice_id") || (b["voice_id"].is_string() && b["voice_id"].get<std::string>().empty()))
      return Reply::fail("voice_id 不能为空", 400);
    return Reply::envelope({{"audio_data", base64(standin::toneWav(2, pitchOf(b["voice_id"])))},
                            {"audio_format", "wav"},
                            {"audio_url", ""},
                            {"from_cache", false},
                            {"from_trial", false}});
  });

  // A narration: the voice's tone as long as a stand-in says the line (tone.h), as the dubbing
  // asks it.
  backend.onHandler("POST", "/desktop/style/synthesize", [](const Logged& l) {
    const json b = l.bodyJson();
    const std::string text = b.is_object() && b.contains("text") && b["text"].is_string() ? b["text"].get<std::string>() : "";
    if (text.empty()) return Reply::fail("text 不能为空", 400);
    const json voice = b.value("voice_id", json(""));
    return Reply::envelope({{"audio_data", base64(standin::toneWav(standin::lineSeconds(text), pitchOf(voice)))}, {"audio_format", "wav"}});
  });

  // POST {"copy": "..."}: the text the copy stream answers.
  backend.onHandler("POST", "/__control/outlineCopy", [state](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("copy") || !b["copy"].is_string()) return Reply::fail("copy must be a text", 400, 400);
    std::lock_guard<std::mutex> lk(state->mu);
    state->copy = b["copy"].get<std::string>();
    return ok();
  });

  // POST {"material": {...}} answers that material; {"refusal": "..."} refuses the choice.
  backend.onHandler("POST", "/__control/autoBgm", [state](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object()) return Reply::fail("body must be an object", 400, 400);
    std::lock_guard<std::mutex> lk(state->mu);
    state->material = b.contains("material") && b["material"].is_object() ? b["material"] : json();
    state->refusal = b.value("refusal", "");
    return ok();
  });
}

}  // namespace q::fake

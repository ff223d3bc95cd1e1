#include "tests/fakes/backend/oneclick_routes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/writing_routes.h"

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

// A mono 16-bit 16 kHz WAV of silence, as base64.
std::string silentWavBase64(double seconds) {
  const std::uint32_t rate = 16000;
  const std::uint32_t bytes = static_cast<std::uint32_t>(seconds * rate) * 2;
  std::string w;
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&w](std::uint16_t v) {
    w += static_cast<char>(v & 0xff);
    w += static_cast<char>(v >> 8);
  };
  w += "RIFF";
  u32(36 + bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(bytes);
  w.append(bytes, '\0');
  std::string out(4 * ((w.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(w.data()),
                                static_cast<int>(w.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Characters of a UTF-8 text (continuation bytes not counted).
std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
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

  // The style preview: half a second of silence, never from the cache.
  backend.onHandler("POST", "/desktop/style/previewVoice", [](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("voice_id") || (b["voice_id"].is_string() && b["voice_id"].get<std::string>().empty()))
      return Reply::fail("voice_id 不能为空", 400);
    return Reply::envelope({{"audio_data", silentWavBase64(0.5)},
                            {"audio_format", "wav"},
                            {"audio_url", ""},
                            {"from_cache", false},
                            {"from_trial", false}});
  });

  // A narration of a quarter second per character (one second at least), as the dubbing asks it.
  backend.onHandler("POST", "/desktop/style/synthesize", [](const Logged& l) {
    const json b = l.bodyJson();
    const std::string text = b.is_object() && b.contains("text") && b["text"].is_string() ? b["text"].get<std::string>() : "";
    if (text.empty()) return Reply::fail("text 不能为空", 400);
    const double seconds = std::max(1.0, 0.25 * static_cast<double>(charCount(text)));
    return Reply::envelope({{"audio_data", silentWavBase64(seconds)}, {"audio_format", "wav"}});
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

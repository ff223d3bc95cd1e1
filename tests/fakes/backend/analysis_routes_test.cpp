// The fake back end's analysis stream, seeded through its control route and read over HTTP the
// way a client reads it: upload address, upload, then the streamed analysis.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {
namespace {

// The hour is fixed, so s has to stay below 3600: 67 gives 00:01:07.000.
std::string filmTime(int s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:%02d:%02d.000", s / 60, s % 60);
  return buf;
}

std::string chineseScenes(int n) {
  json scenes = json::array();
  for (int i = 0; i < n; ++i)
    scenes.push_back({{"start_time", filmTime(i * 7)},
                      {"end_time", filmTime(i * 7 + 6)},
                      {"visual_description", "第" + std::to_string(i + 1) + "场：雨夜里，他终于明白了真相。"}});
  return json{{"scenes", scenes}}.dump();
}

struct Event {
  std::string name;
  json data;
};

// One data line per event is enough, because the payload is dumped JSON without line breaks. A
// last event that lacks its blank line is read up to the end of the body.
std::vector<Event> events(const std::string& body) {
  std::vector<Event> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    Event e;
    std::size_t line = at;
    while (line < end) {
      // Without a further line break find gives npos, which min turns into the end of the event.
      std::size_t eol = std::min(body.find('\n', line), end);
      const std::string l = body.substr(line, eol - line);
      if (l.rfind("event: ", 0) == 0) e.name = l.substr(7);
      if (l.rfind("data: ", 0) == 0) e.data = json::parse(l.substr(6));
      line = eol + 1;
    }
    out.push_back(e);
    at = end + 2;
  }
  return out;
}

// A stream cut into byte thirds split characters of such a text; the deltas must still be whole
// characters that join back into the analysis.
TEST(FakeAnalysisStream, ChineseScenesStreamWhole) {
  {
    const std::string text = chineseScenes(20);
    // The same step as in streamOf, so the check looks at the offsets a plain byte split would
    // use.
    const std::size_t third = text.size() / 3 + 1;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of it would split
    // that character.
    const auto inside = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    ASSERT_TRUE(inside(third) || inside(2 * third)) << "the fixture no longer splits a character";
  }
  FakeBackend fb;
  fb.enableControl(true);
  ASSERT_GT(fb.start(), 0);
  httplib::Client http("127.0.0.1", fb.port());
  for (int scenes : {3, 10, 20, 30}) {
    SCOPED_TRACE(std::to_string(scenes) + " scenes");
    const std::string analysis = chineseScenes(scenes);
    // The control route applies the reset before the script, so each round starts without the
    // uploads and replies of the last.
    const json seed = {{"reset", true}, {"analyze", {{{"project", "p1"}, {"segment", 2}, {"analysis", analysis}}}}};
    auto seeded = http.Post("/__control/analysis", seed.dump(), "application/json");
    ASSERT_TRUE(seeded);
    ASSERT_EQ(seeded->status, 200) << seeded->body << seeded->get_header_value("EXCEPTION_WHAT");

    auto token = http.Post("/desktop/video/oss-upload-token", json{{"project_code", "p1"}, {"segment_index", 2}}.dump(),
                           "application/json");
    ASSERT_TRUE(token);
    const json address = json::parse(token->body)["data"];
    const std::string putUrl = address["put_url"];
    // The client already knows the host, so just the path of the address is used.
    auto put = http.Put(putUrl.substr(putUrl.find("/oss/")), "clip bytes", "video/mp4");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200);

    // Project and segment aren't sent: the service finds p1 and 2 through the object key, and with
    // them the scripted reply.
    auto res = http.Post("/desktop/video/analyze", json{{"object_key", address["object_key"]}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
    const auto evs = events(res->body);
    ASSERT_EQ(evs.size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(evs[i].name, "delta");
      EXPECT_FALSE(evs[i].data["text"].get<std::string>().empty());
      joined += evs[i].data["text"].get<std::string>();
    }
    EXPECT_EQ(joined, analysis);
    EXPECT_EQ(evs[3].name, "done");
    EXPECT_EQ(evs[3].data["analysis"], analysis);
  }
  fb.stop();
}

}  // namespace
}  // namespace q::fake

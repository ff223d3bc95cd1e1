/*
 * Builds JSON arrays of fixed sample data: scenes, characters, objects and lines of dialogue.
 * Times are held as whole seconds and turned into clock text by one helper. Dialogue lines name
 * their speaker by position in the shared character table, so both calls give the same names.
 */
#include "shell/demo.h"

#include <array>
#include <string>

#include "core/numbers.h"

namespace q {

namespace {

// Hours do not wrap at a day. For 5020: 5020 / 3600 = 1, 83 % 60 = 23 and 5020 % 60 = 40, giving
// "01:23:40".
std::string hms(int seconds) {
  return formatPadded(seconds / 3600, 2) + ":" + formatPadded(seconds / 60 % 60, 2) + ":" +
         formatPadded(seconds % 60, 2);
}

// The order matters: GetDemoDialogues indexes this table, so moving a name gives its lines to
// another speaker.
const std::array<const char*, 8> kCharacters = {
    "林远 (Lin Yuan)",     "苏晴 (Su Qing)",   "老陈 (Old Chen)",   "周警官 (Officer Zhou)",
    "白夜 (Bai Ye)",       "小满 (Xiao Man)",  "唐先生 (Mr. Tang)", "许医生 (Dr. Xu)",
};

}  // namespace

json GetDemoScenes() {
  struct S {
    const char* title;
    int length;
    const char* summary;
  };
  // Five scenes back to back over 14 minutes.
  const std::array<S, 5> scenes = {{
      {"雨夜码头", 150, "林远在雨夜的码头等待一艘迟迟未到的货船。"},
      {"旧照相馆", 195, "苏晴在旧照相馆里发现了一张二十年前的合影。"},
      {"警局问询", 165, "周警官把林远带回警局，询问他那晚的行踪。"},
      {"天台对峙", 180, "白夜与林远在天台对峙，说出了当年的真相。"},
      {"黎明告别", 150, "黎明时分，苏晴在车站与林远告别。"},
  }};
  json out = json::array();
  int start = 0;
  // Each scene starts where the last one ended, so changing a length shifts the later ones. The
  // second starts at 150 and ends at 345: "00:02:30" to "00:05:45", with the duration 195 s as
  // "3分15秒".
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const int end = start + scenes[i].length;
    json s;
    s["id"] = static_cast<int>(i + 1);
    s["title"] = scenes[i].title;
    s["start_time"] = hms(start);
    s["end_time"] = hms(end);
    s["summary"] = scenes[i].summary;
    s["duration"] = std::to_string(scenes[i].length / 60) + "分" + std::to_string(scenes[i].length % 60) + "秒";
    out.push_back(s);
    start = end;
  }
  return out;
}

json GetDemoCharacters() {
  json out = json::array();
  // The inner pairs each begin with a string, so the JSON library reads the braces as one object
  // rather than an array of arrays.
  for (const char* name : kCharacters) out.push_back({{"name", name}, {"icon", "👤"}});
  return out;
}

json GetDemoObjects() {
  const std::array<const char*, 8> objects = {
      "旧照片 (Old Photo)",  "怀表 (Pocket Watch)", "车票 (Train Ticket)", "雨伞 (Umbrella)",
      "信封 (Envelope)",    "钥匙 (Key)",          "录音带 (Cassette)",   "手电筒 (Flashlight)",
  };
  json out = json::array();
  for (const char* name : objects) out.push_back({{"name", name}, {"icon", "📦"}});
  return out;
}

json GetDemoDialogues() {
  struct D {
    int at;
    // An index into kCharacters, used unchecked, so it must stay within 0 to 7.
    int speaker;
    const char* text;
  };
  const std::array<D, 9> lines = {{
      {45, 0, "船怎么还没到？"},
      {212, 1, "这张照片上的人，是你吗？"},
      {530, 3, "那天晚上你到底在哪里？"},
      {748, 4, "有些事，你早该知道了。"},
      {1320, 2, "码头的规矩，你忘了吗？"},
      {2105, 5, "哥，我们回家吧。"},
      {2890, 6, "钱不是问题，人必须找到。"},
      {3710, 7, "他的伤还需要静养。"},
      {5020, 1, "下一站，我们重新开始。"},
  }};
  json out = json::array();
  for (const auto& d : lines) {
    out.push_back({{"time", hms(d.at)}, {"speaker", kCharacters[static_cast<std::size_t>(d.speaker)]}, {"text", d.text}});
  }
  return out;
}

}  // namespace q

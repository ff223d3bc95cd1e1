// Stand-in for the offline recognition program. It accepts only the command lines the program
// builds (paraformer or zipformer, the WAV last), appends them to sherpa-onnx-offline.args
// beside it, checks the WAV (16 kHz, mono, 16-bit PCM, at most 25.2 s) and prints one JSON line
// with "text" and "tokens" the way the real program does, as sherpa-onnx-offline.scenario says:
//   ok              "text" names the sound's length in whole seconds ("语音12秒")
//   flood           3000 bytes of error output and exit status 1
//   hang            a child that never ends (its pid in .child), then waits forever
//   empty           no output at all
//   blank           a text of blanks
//   nojson          a plain line without JSON
//   escapes         a text with escaped quotes, backslashes, a slash and a \u escape
//   big             a 1 MB text
//   fail            an error message and exit status 1
//   fail-chunk N..  fails for the WAV files with these names, "ok" for the others
//   blank-chunk N.. blank text for these names
#include <cstring>

#include "tests/fakes/speech/standin.h"

using namespace standin;

namespace {

const char* kProgram = "sherpa-onnx-offline";

unsigned rd16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
unsigned rd32(const std::string& b, std::size_t at) { return rd16(b, at) | rd16(b, at + 2) << 16; }

// Seconds of sound, after checking the format.
double checkWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) die("not a WAV: " + path, 1);
  bool fmtOk = false;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string id = b.substr(pos, 4);
    const std::size_t size = rd32(b, pos + 4);
    if (id == "fmt ") {
      if (pos + 8 + 16 > b.size()) die("short fmt chunk", 1);
      const unsigned tag = rd16(b, pos + 8), ch = rd16(b, pos + 10), rate = rd32(b, pos + 12), bits = rd16(b, pos + 22);
      if (tag != 1 || ch != 1 || rate != 16000 || bits != 16) {
        die("unsupported WAV (need 16 kHz mono s16): tag " + std::to_string(tag) + " ch " + std::to_string(ch) +
                " rate " + std::to_string(rate) + " bits " + std::to_string(bits),
            1);
      }
      fmtOk = true;
    } else if (id == "data") {
      if (!fmtOk) die("data before fmt", 1);
      const std::size_t bytes = std::min(size, b.size() - pos - 8);
      const double seconds = bytes / 32000.0;
      if (seconds > 25.2) die("WAV too long for one run: " + std::to_string(seconds) + " s", 1);
      return seconds;
    }
    pos += 8 + size + (size % 2);
  }
  die("no data chunk", 1);
}

void printText(const std::string& jsonText) {
  std::fprintf(stderr, "Started\nDone!\n");
  std::printf("%s\n{\"lang\": \"\", \"emotion\": \"\", \"event\": \"\", \"text\": \"%s\", \"timestamps\": [0.00], "
              "\"tokens\":[\"x\"], \"words\": []}\n",
              "/tmp/input.wav", jsonText.c_str());
}

bool listed(const std::vector<std::string>& sc, const std::string& name) {
  for (std::size_t k = 1; k < sc.size(); ++k)
    if (sc[k] == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logArgs(kProgram, args, true);
  std::size_t i = 0;
  std::string v;
  if (!takeValue(args, i, "--tokens=", v)) die("expected --tokens= first");
  checkPath("tokens", v);
  for (const char* fixed : {"--num-threads=4", "--provider=cpu", "--decoding-method=greedy_search", "--debug=False"}) {
    if (i >= args.size() || args[i++] != fixed) die(std::string("expected ") + fixed);
  }
  if (takeValue(args, i, "--encoder=", v)) {
    checkPath("encoder", v);
    if (!takeValue(args, i, "--decoder=", v)) die("expected --decoder=");
    checkPath("decoder", v);
    if (!takeValue(args, i, "--joiner=", v)) die("expected --joiner=");
    checkPath("joiner", v);
  } else if (takeValue(args, i, "--paraformer=", v)) {
    checkPath("paraformer", v);
  } else {
    die("expected a model");
  }
  if (i + 1 != args.size()) die("expected the WAV as the last argument");
  const std::string wav = args[i];
  checkPath("wav", wav);
  const double seconds = checkWav(wav);
  const std::string name = fs::path(wav).filename().string();

  const auto sc = scenario(kProgram);
  const std::string mode = sc.empty() ? "ok" : sc[0];
  char len[64];
  std::snprintf(len, sizeof len, "语音%.0f秒", seconds);
  if (mode == "ok") {
    printText(len);
  } else if (mode == "flood") {
    flood(kProgram);
    return 1;
  } else if (mode == "hang") {
    hang(kProgram);
  } else if (mode == "empty") {
    return 0;
  } else if (mode == "blank") {
    printText("   ");
  } else if (mode == "nojson") {
    std::printf("  plain recognised line without json  \n");
  } else if (mode == "escapes") {
    printText(R"(他说\"你好\" a\\b c\/d \u4e2d\n末尾)");
  } else if (mode == "big") {
    std::string big;
    big.reserve(1 << 20);
    while (big.size() < (1u << 20)) big += "ab\\\"cd";
    printText(big);
  } else if (mode == "fail") {
    std::fprintf(stderr, "recogniser failed\n");
    return 1;
  } else if (mode == "fail-chunk") {
    if (listed(sc, name)) {
      std::fprintf(stderr, "cannot recognise %s\n", name.c_str());
      return 1;
    }
    printText(len);
  } else if (mode == "blank-chunk") {
    printText(listed(sc, name) ? "  " : len);
  } else {
    die("unknown scenario " + mode);
  }
  return 0;
}

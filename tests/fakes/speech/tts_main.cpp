// Stand-in for the offline speech-synthesis program. It accepts only the command lines the
// program builds (one of the three model kinds, the optional speaker, the speed, the optional
// lexicon and data folder, the text last), logs them to sherpa-onnx-offline-tts.args beside it,
// and then does what sherpa-onnx-offline-tts.scenario beside it says:
//   tone [seconds]   a 16 kHz mono 440 Hz tone of exactly that length (default 1) at the output
//   line             that tone as long as a stand-in says the text (tone.h: lineSeconds)
//   espeak <root>    Mandarin from espeak-ng unpacked under <root> (its usr/bin and usr/lib)
//   flood            3000 bytes of error output and exit status 1
//   hang             a child that never ends (its pid in .child), then waits forever
//   empty            an empty output file, exit 0
//   none             no output file, exit 0
#include <sys/wait.h>

#include "tests/fakes/speech/standin.h"

using namespace standin;

namespace {

const char* kProgram = "sherpa-onnx-offline-tts";

void writeTone(const std::string& path, double seconds) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << toneWav(seconds);
  if (!f) die("cannot write " + path, 1);
}

void speak(const std::string& root, const std::string& path, double speed, const std::string& text) {
  const std::string bin = root + "/usr/bin/espeak-ng";
  const std::string lib = root + "/usr/lib/x86_64-linux-gnu";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    const std::string wpm = std::to_string(static_cast<int>(175 * speed));
    const std::string dataPath = "--path=" + lib;
    ::execl(bin.c_str(), bin.c_str(), dataPath.c_str(), "-v", "cmn", "-s", wpm.c_str(), "-w", path.c_str(),
            text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("espeak-ng failed", 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logArgs(kProgram, args, false);
  std::size_t i = 0;
  std::string v, output;
  if (i >= args.size() || args[i++] != "--num-threads=2") die("expected --num-threads=2 first");
  if (!takeValue(args, i, "--output-filename=", output)) die("expected --output-filename=");
  for (unsigned char c : output)
    if (c >= 0x80) die("cannot open output (path is not ASCII): " + output, 1);
  std::string kind;
  if (takeValue(args, i, "--vits-model=", v)) {
    kind = "vits";
    checkPath("model", v);
    if (!takeValue(args, i, "--vits-tokens=", v)) die("expected --vits-tokens=");
    checkPath("tokens", v);
  } else if (takeValue(args, i, "--kokoro-model=", v)) {
    kind = "kokoro";
    checkPath("model", v);
    if (!takeValue(args, i, "--kokoro-tokens=", v)) die("expected --kokoro-tokens=");
    checkPath("tokens", v);
    if (!takeValue(args, i, "--kokoro-voices=", v)) die("expected --kokoro-voices=");
    checkPath("voices", v);
  } else if (takeValue(args, i, "--matcha-acoustic-model=", v)) {
    kind = "matcha";
    checkPath("acoustic model", v);
    if (!takeValue(args, i, "--matcha-vocoder=", v)) die("expected --matcha-vocoder=");
    checkPath("vocoder", v);
    if (!takeValue(args, i, "--matcha-tokens=", v)) die("expected --matcha-tokens=");
    checkPath("tokens", v);
  } else {
    die("expected a model kind");
  }
  if (takeValue(args, i, "--sid=", v) && (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)) {
    die("bad --sid");
  }
  if (!takeValue(args, i, "--speed=", v)) die("expected --speed=");
  const double speed = std::atof(v.c_str());
  if (!(speed >= 0.25 && speed <= 4)) die("bad --speed");
  if (takeValue(args, i, "--" + kind + "-lexicon=", v)) checkPath("lexicon", v);
  if (takeValue(args, i, "--" + kind + "-data-dir=", v)) checkPath("data dir", v);
  if (i + 1 != args.size() || args[i].rfind("--", 0) == 0) die("expected the text as the last argument");
  const std::string text = args[i];

  const auto sc = scenario(kProgram);
  const std::string mode = sc.empty() ? "tone" : sc[0];
  if (mode == "tone") {
    writeTone(output, sc.size() > 1 ? std::atof(sc[1].c_str()) : 1.0);
  } else if (mode == "line") {
    writeTone(output, lineSeconds(text));
  } else if (mode == "espeak") {
    if (sc.size() < 2) die("espeak needs its folder");
    speak(sc[1], output, speed, text);
  } else if (mode == "flood") {
    flood(kProgram);
    return 1;
  } else if (mode == "hang") {
    hang(kProgram);
  } else if (mode == "empty") {
    std::ofstream(output, std::ios::trunc);
  } else if (mode != "none") {
    die("unknown scenario " + mode);
  }
  return 0;
}

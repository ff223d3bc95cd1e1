// Shared setup of the export tests: a fresh program folder with one project and its audio
// folder, an App whose events are recorded, the generated fixtures, and ffprobe/astats readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/work_record.h"
#include "export/limits.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "tests/export/test_files.h"
#include "tests/shell/test_support.h"

namespace q::testing {

namespace fs = std::filesystem;

inline std::string exportFixture(const std::string& name) { return (fs::path(QUIMBREL_EXPORT_FIXTURES) / name).string(); }

inline ProcessResult run(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return runProcess(o);
}

struct StreamFacts {
  std::string codec, tag;
  int width = 0, height = 0;
  long frames = 0;
  double duration = 0;
};

// ffprobe's view of the first stream of a kind ("v" or "a"); frames counted.
inline StreamFacts probeStreamOf(const std::string& path, const std::string& kind) {
  auto r = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", kind + ":0", "-show_entries",
                "stream=codec_name,codec_tag_string,width,height,nb_read_packets,duration", "-of", "json", path});
  StreamFacts f;
  auto j = parseJson(r.out);
  if (!j || !j->contains("streams") || (*j)["streams"].empty()) return f;
  const json& s = (*j)["streams"][0];
  f.codec = s.value("codec_name", "");
  f.tag = s.value("codec_tag_string", "");
  f.width = s.value("width", 0);
  f.height = s.value("height", 0);
  f.frames = static_cast<long>(parseInt64(s.value("nb_read_packets", "0")).value_or(0));
  f.duration = parseDouble(s.value("duration", "0")).value_or(0);
  return f;
}

// RMS level (dB) of the sound between `from` and `to` seconds after `filter` ("anull" for all).
inline double rmsDb(const std::string& path, double from, double to, const std::string& filter) {
  auto r = run({"ffmpeg", "-nostdin", "-v", "info", "-i", path, "-af",
                "atrim=" + formatFixed(from, 3) + ":" + formatFixed(to, 3) + "," + filter +
                    ",astats=measure_perchannel=none",
                "-f", "null", "-"});
  const std::string key = "RMS level dB: ";
  auto at = r.err.rfind(key);
  if (at == std::string::npos) return NAN;
  std::string v = r.err.substr(at + key.size());
  v = v.substr(0, v.find_first_of("\r\n"));
  if (v.find("inf") != std::string::npos) return -200;
  return parseDouble(trimCopy(v)).value_or(NAN);
}

// Three passes each side: only the pitch of one fixture sound is left.
inline const char* kMusicBand = "lowpass=f=250,lowpass=f=250,lowpass=f=250,lowpass=f=250";
inline const char* kNarrationBand =
    "bandpass=f=600:width_type=q:width=4,bandpass=f=600:width_type=q:width=4,bandpass=f=600:width_type=q:width=4";

class ExportTest : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    saved = exportLimits();
    exportLimits().cancelWait = std::chrono::milliseconds(10);
    sink = std::make_shared<RecordingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
    project = appDir / "projects" / "p1";
    fs::create_directories(project / "audio");
    out = appDir / "out";
  }
  void TearDown() override {
    exportLimits() = saved;
    AppDirFixture::TearDown();
  }
  void putAudio(const std::string& fixture, const std::string& name) {
    fs::copy_file(exportFixture(fixture), project / "audio" / name, fs::copy_options::overwrite_existing);
  }
  // The last event of the job on `event`.
  json waitEnd(const std::string& event, const std::string& id, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const bool ok = sink->waitFor(
        event, [&](const json& d) { return d.value("jobId", "") == id && d.value("done", false); }, limit);
    EXPECT_TRUE(ok) << "no end event for " << id;
    for (const auto& d : sink->dataOf(event)) {
      if (d.value("jobId", "") == id && d.value("done", false)) return d;
    }
    return json();
  }
  std::vector<json> stages(const std::string& event, const std::string& id, const std::string& stage) {
    std::vector<json> got;
    for (const auto& d : sink->dataOf(event)) {
      if (d.value("jobId", "") == id && d.value("stage", "") == stage) got.push_back(d);
    }
    return got;
  }
  // The items the program folder's work records name (see core/work_record.h).
  std::vector<std::string> recordedWork() const {
    std::vector<std::string> places;
    std::error_code ec;
    for (fs::directory_iterator it(appDir / kWorkRecordsFolder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto text = readText(it->path());
      const auto record = text.ok() ? parseJson(*text) : std::nullopt;
      if (!record || !record->is_object() || !record->contains("item")) {
        places.push_back("?");
        continue;
      }
      // An item of a temporary folder lies in the place recorded, one beside an output beside it.
      const fs::path where = record->value("where", "");
      const fs::path folder = fs::is_directory(where) ? where : where.parent_path();
      places.push_back((folder / record->value("item", "")).string());
    }
    std::sort(places.begin(), places.end());
    return places;
  }
  bool registered(const std::string& id) {
    std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
    return app.exportJobs.cropCancels.count(id) > 0;
  }

  ExportLimits saved;
  std::shared_ptr<RecordingSink> sink;
  App app;
  fs::path project, out;
};

}  // namespace q::testing

/*
 * Keeps a copy of a run's piece index as JSON in the project's chunk folder, and uses it to decide
 * which piece files a sweep may delete. A reader gets either a checked, non-negative index or
 * none, and every doubt falls on the side of none, with which no piece file is deleted. Raising
 * and sweeping both go through that same read.
 */
#include "analysis/resume_point.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPiecePrefix = "chunk_";

// A name of the chunk folder that a piece step makes: its piece index, and whether it is one of
// the piece files that outlive the step.
struct PieceName {
  long index = 0;
  bool pieceFile = false;
};

std::optional<PieceName> pieceNameOf(std::string_view name) {
  if (name.substr(0, kPiecePrefix.size()) != kPiecePrefix) return std::nullopt;
  const std::string_view rest = name.substr(kPiecePrefix.size());
  // "chunk_007_raw.mp4" gives three digits, index 7 and the tail "_raw.mp4". Three is the least
  // chunkName pads to; nine at most keep the value within a 32-bit long.
  const std::size_t digits = std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; }) - rest.begin();
  if (digits < 3 || digits > 9) return std::nullopt;
  const auto index = parseInt64(rest.substr(0, digits));
  if (!index) return std::nullopt;
  const std::string_view tail = rest.substr(digits);
  // The tail must match in full: "chunk_007_mosaic_src.mp4" is a work file, so the sweep takes it
  // with or without a point.
  return PieceName{static_cast<long>(*index), tail == "_raw.mp4" || tail == ".mp4" || tail == ".annotated"};
}

}  // namespace

void saveResumePoint(const std::string& projectCode, long currentIndex) {
  auto chunk = projectPlaceOf(projectCode, "chunk");
  if (!chunk.ok() || !chunk->isFolder()) return;
  auto file = chunk->below(kResumePointFile);
  Status s = file.ok() ? atomicWriteFile(*file, dumpJson(json{{"currentIndex", currentIndex}}), 0644)
                       : Status(file.error());
  if (!s.ok()) {
    logLine("runChunkedAnalysis", "保存本地续跑点失败: " + shownText(s.error().message()));
    (void)chunk->removeEntry(kResumePointFile);
  }
}

std::optional<long> savedResumePoint(const std::string& projectDir) {
  auto file = projectPlace(projectDir, fs::path("chunk") / kResumePointFile);
  if (!file.ok() || !file->exists()) return std::nullopt;
  auto text = readFile(*file, kResumePointMaxBytes);
  if (!text.ok()) {
    // Not there to read (a FIFO, a folder, too large): no point is known, and the sweep keeps the pieces.
    logLine("runChunkedAnalysis", "读取本地续跑点失败: " + shownText(text.error().message()));
    return std::nullopt;
  }
  const auto point = parseJson(*text);
  if (!point || !point->is_object()) return std::nullopt;
  const auto index = point->find("currentIndex");
  // 3.0, "3" and -1 all read as no point.
  if (index == point->end() || !index->is_number_integer() || index->get<long>() < 0) return std::nullopt;
  return index->get<long>();
}

void raiseResumePoint(const std::string& projectCode, long atLeast) {
  if (!isValidProjectCode(projectCode)) return;
  const auto point = savedResumePoint(projectDirOf(projectCode).string());
  if (point && *point < atLeast) saveResumePoint(projectCode, atLeast);
}

void removeLeftPieceFiles(const std::string& projectDir) {
  auto chunk = projectPlace(projectDir, "chunk");
  if (!chunk.ok() || !chunk->isFolder()) return;
  const std::optional<long> point = savedResumePoint(projectDir);
  // Names are gathered first and removed after the walk, since a directory changed during
  // iteration may or may not show the change.
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(chunk->path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const auto piece = pieceNameOf(n);
    // With a point of 5, chunk_004.mp4 stays and chunk_005.mp4 goes.
    if (piece && (!piece->pieceFile || (point && piece->index >= *point))) left.push_back(n);
  }
  for (const auto& n : left) {
    if (Status s = chunk->removeEntry(n); !s.ok()) logLine("runChunkedAnalysis", s.error().message());
  }
  if (!left.empty()) {
    logLine("runChunkedAnalysis", "removed " + std::to_string(left.size()) + " piece files and work files left in " +
                                      chunk->shown().string());
  }
}

}  // namespace q

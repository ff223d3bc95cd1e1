/*
 * Prepares pictures and video of roles for a vision request. One path picks faces for each role,
 * renders every usable one as a short captioned clip with ffmpeg and joins the clips into one mp4;
 * the upload function then asks the backend for a pre-signed URL and PUTs such a file there. A
 * separate path fetches cast pictures in parallel threads and stitches them into one image with
 * numbered captions. The role key drawn on a clip is also what callers use to match an answer to
 * its role, so both must come from roleKey.
 */
#include "roles/anchor_media.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/image.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/place_output.h"
#include "media/run.h"
#include "media/tools.h"
#include "platform/fonts.h"
#include "roles/backend_post.h"
#include "roles/cast_binding.h"
#include "roles/face_crops.h"
#include "roles/frame_files.h"
#include "roles/image_host.h"
#include "shell/backend.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Clips and the joined video share this size. Both sides are even, which yuv420p with libx264
// requires.
constexpr int kCardWidth = 426;
constexpr int kCardHeight = 240;
constexpr int kCastTile = 224;
constexpr std::size_t kMaxCastTiles = 8;

// A program name without a folder counts when the search path has it.
bool programAvailable(const std::string& prog) {
  // A name with a slash is tested as a path and the search path is not consulted.
  if (prog.find('/') != std::string::npos) return isExecutableFile(prog);
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty view, so the loop does not run and the answer is false.
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty entry, as between the colons of "/usr/bin::/bin", is skipped rather than read as
    // the current folder.
    if (!dir.empty() && isExecutableFile(dir + "/" + prog)) return true;
    // On the last entry colon is npos, and npos + 1 wraps to 0: without this break remove_prefix
    // would drop nothing and the loop would test the same entry for ever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The caption holds Chinese characters, which the CJK families cover and plain Noto Sans does not.
std::string captionFont() {
  return quimbrel::platform::pickFontFamily({"Noto Sans CJK SC", "Noto Sans CJK", "Noto Sans"});
}

// Fits the picture inside the card without stretching it, then pads it to the centre: a square
// face becomes 240x240 with (426-240)/2 = 93 black columns on either side. The caption is drawn
// after the padding, so its place depends on the card and not on the picture. expansion=none keeps
// a "%" in the key as plain text.
std::string clipFilter(const std::string& font, const std::string& key) {
  const std::string w = std::to_string(kCardWidth), h = std::to_string(kCardHeight);
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2:black,fps=1,drawtext=font=" + ffmpegFilterValue(font) +
         ":expansion=none:text=" + ffmpegFilterValue("角色ID: " + key) +
         ":x=(w-text_w)/2:y=h-text_h-8:fontsize=18:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4";
}

// A name in a concat list: quoted, with "'" closed, escaped and reopened.
std::string concatQuoted(const std::string& name) {
  std::string out = "'";
  for (char c : name) {
    // For example a'b becomes 'a'\''b', because a backslash has no effect inside the quotes.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string roleKey(const RoleCluster& role) {
  if (isRoleCodeText(role.RoleCode)) return role.RoleCode;
  // A role with ID 12 and no valid code gets "P12".
  return "P" + std::to_string(role.ID);
}

// Keeps the first face, shuffles the others of the first half and takes as many as still fit. With
// 8 faces and maxCount 3, half is 4, three faces are shuffled and two are taken. No list position
// is picked twice. rnd(i) has to return an index below i.
std::vector<std::string> pickRandomFaces(const std::vector<std::string>& faces, int maxCount, const RandomIndex& rnd) {
  if (faces.empty()) return {};
  const std::size_t half = std::max<std::size_t>(faces.size() / 2, 1);
  std::vector<std::string> out{faces.front()};
  // One to three faces give a half of 1, so only the first is returned. A maxCount below 2 also
  // yields that one face, and leaving here keeps a negative maxCount - 1 from turning into a huge
  // size_t below.
  if (maxCount < 2 || half == 1) return out;
  std::vector<std::string> rest(faces.begin() + 1, faces.begin() + static_cast<std::ptrdiff_t>(half));
  for (std::size_t i = rest.size(); i > 1; --i) std::swap(rest[i - 1], rest[rnd(static_cast<std::uint32_t>(i))]);
  const std::size_t take = std::min(static_cast<std::size_t>(maxCount - 1), half - 1);
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
  return out;
}

// Returns a reference to one shared object, so a changed limit applies to later ffmpeg runs in the
// whole process.
CardVideoLimits& cardVideoLimits() {
  static CardVideoLimits limits;
  return limits;
}

// A face that can't be used is skipped, while a work file that can't be made ends the whole call.
// Success therefore means at least one clip was joined, not that every role in the batch appears
// in the video.
Status generateAnchorCardVideo(const std::string& projectDir, const std::string& outputPath,
                               const std::vector<RoleCluster>& batch, const RandomIndex& rnd) {
  if (batch.empty()) return Error("批次为空");
  const std::string ffmpeg = findFFmpeg();
  if (!programAvailable(ffmpeg)) return Error("未找到 FFmpeg");
  const std::string font = captionFont();
  // The faces are read through the folder the check opened.
  auto faceDir = projectPlace(projectDir, "role_faces");
  if (!faceDir.ok()) return faceDir.error();
  // The work files go beside the output, in its folder opened once here, each under a name nobody
  // can guess (no link can be waiting there) and removed on every way out.
  const fs::path output(outputPath);
  auto work = pathBeneath(output.parent_path(), {});
  if (!work.ok()) return work.error();
  if (!work->isFolder()) return Error("输出目录不存在: " + work->shown().string());
  const std::string outputName = output.filename().string();
  if (!isBareFileName(outputName)) return Error("非法的文件名: " + outputName);

  // Owns the clip files until the function returns, because the join reads them long after they
  // are rendered.
  std::vector<NewFile> clips;
  for (const auto& role : batch) {
    const std::string key = roleKey(role);
    // A role without a face list adds nothing. Two faces of two seconds each mean at most four
    // seconds for a role.
    const auto picked = pickRandomFaces(role.Faces.value_or(std::vector<std::string>{}), 2, rnd);
    for (const auto& face : picked) {
      if (!isBareFileName(face)) continue;
      if (!faceDir->isFolder()) continue;
      auto picture = faceDir->below(face);
      if (!picture.ok()) continue;
      auto input = ffmpegInputPath(*picture);
      if (!input) continue;
      auto clip = NewFile::make(*work, "_anchor_clip.mp4");
      if (!clip.ok()) return Error::wrap("生成角色卡片段失败: ", clip.error());
      // "-loop 1" repeats the still picture without end and "-t 2" stops it; without the limit
      // ffmpeg would run until the timeout. At fps=1 a clip holds two frames.
      ProcessResult r = runTool({ffmpeg, "-y", "-loop", "1", "-i", input->arg, "-t", "2", "-vf", clipFilter(font, key),
                                 "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-an",
                                 ffmpegFilePath(clip->path())},
                                cardVideoLimits().clip, nullptr, false, true);
      // A failed render costs only this face: its clip is not moved into clips, so the list never
      // names it.
      if (!r.ok()) {
        logRaw("[generateAnchorCardVideo] 角色 " + key + " 人脸 " + face + " 生成片段失败: " + r.describe() + "\n" +
               toolOutputTail(r.err, 4096));
        continue;
      }
      clips.push_back(std::move(*clip));
    }
  }
  if (clips.empty()) return Error("本批次无可用人脸图");

  // The list names the clips relative to itself: they lie beside it.
  std::string text;
  // Clips are listed in batch order, which becomes the order of roles in the video. The concat
  // demuxer refuses absolute paths in its default safe mode, so full paths would not do here.
  for (const auto& c : clips) text += "file " + concatQuoted(c.madeName()) + "\n";
  auto list = NewFile::make(*work, "_anchor_concat.txt");
  if (!list.ok()) return Error::wrap("写入concat列表失败: ", list.error());
  if (Status s = list->write(text); !s.ok()) return Error::wrap("写入concat列表失败: ", s.error());

  // ffmpeg writes to the pending path and commit is reached only after a successful run, so a
  // failed join is not published under the output name. "-f mp4" sets the container without
  // relying on that path's ending.
  PendingOutput part(*work, outputName);
  ProcessResult r = runTool({ffmpeg, "-y", "-f", "concat", "-i", ffmpegFilePath(list->path()), "-vf",
                             "scale=" + std::to_string(kCardWidth) + ":" + std::to_string(kCardHeight) + ",fps=1",
                             "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-an", "-pix_fmt", "yuv420p", "-f",
                             "mp4", ffmpegFilePath(part.path())},
                            cardVideoLimits().join, nullptr, false, true);
  if (!r.ok()) return Error(shownText("合并锚定角色卡失败: " + r.describe() + "\n" + toolOutputTail(r.err, 4096)));
  if (Status s = part.commit(); !s.ok()) return Error::wrap("合并锚定角色卡失败: ", s.error());
  logRaw("[generateAnchorCardVideo] 生成锚定角色卡视频: " + outputPath + " (" + std::to_string(clips.size()) +
         "个片段, " + std::to_string(batch.size()) + "个角色)");
  return Status::OK();
}

// Fills the grid only after stitching has worked, so every earlier return leaves count 0 and the
// picture, captions and count agree.
CastGrid buildCastCandidateGrid(const std::string& castJSON, const std::string& workDir) {
  CastGrid grid;
  auto all = decodeCastList(castJSON);
  if (!all.ok()) return grid;
  std::vector<castCandidate> kept;
  for (const auto& c : *all) {
    if (c.character.empty() || (c.stillPath.empty() && c.profilePath.empty())) continue;
    kept.push_back(c);
    // The limit counts candidates, not finished tiles: if three of eight downloads fail, the grid
    // has five tiles and no ninth candidate is tried.
    if (kept.size() == kMaxCastTiles) break;
  }
  if (kept.empty()) return grid;
  // The tiles are written and read back through the work folder opened once here.
  auto work = pathBeneath(workDir, {});
  if (!work.ok() || !work->isFolder()) return grid;

  struct candOut {
    std::string file, actor, character, source;
    bool ok = false;
  };
  // Sized before the threads start and not resized while they run, so each thread writes its own
  // element without a lock. A thread that returns early leaves ok false.
  std::vector<candOut> slots(kept.size());
  std::vector<std::thread> tasks;
  for (std::size_t j = 0; j < kept.size(); ++j) {
    // j is copied because the loop goes on changing it; the other captures may be references since
    // all threads are joined before these locals go away.
    tasks.emplace_back([&, j] {
      const castCandidate& c = kept[j];
      const bool still = !c.stillPath.empty();
      // A still is preferred and used as the URL as it stands; a profile path is first turned into
      // one.
      const std::string url = still ? c.stillPath : tmdbPortraitURL(c.profilePath);
      const fs::path raw = fs::path(workDir) / ("cast_raw_" + std::to_string(j));
      if (!downloadToFile(url, raw.string()).ok()) return;
      auto img = decodeRolePicture(raw.string());
      std::error_code ec;
      // Done before the decode result is checked, so the raw download goes either way; a failed
      // removal does not cost the tile.
      fs::remove(raw, ec);
      if (!img.ok()) return;
      auto jpeg = encodeJpeg(scaleImage(*img, kCastTile, kCastTile), 90);
      if (!jpeg.ok()) return;
      const std::string tile = "cast_" + formatPadded(static_cast<std::int64_t>(j), 2) + ".jpg";
      auto tilePlace = work->below(tile);
      if (!tilePlace.ok() || !writeFile(*tilePlace, *jpeg, 0666).ok()) return;
      slots[j] = {tile, c.name, c.character, still ? "剧照" : "TMDB头像", true};
    });
  }
  for (auto& t : tasks) t.join();

  std::vector<std::string> tiles;
  std::string captions;
  for (const auto& s : slots) {
    if (!s.ok) continue;
    tiles.push_back(s.file);
    // Numbers count finished tiles, not slots. If slot 1 of 0 to 2 failed, slot 2 gets number 2,
    // matching its place in the stitched picture.
    const std::string n = std::to_string(tiles.size());
    const std::string line = s.actor.empty() ? n + ". " + s.character + "（" + s.source + "）"
                                             : n + ". " + s.actor + " 饰 " + s.character + "（" + s.source + "）";
    captions += (captions.empty() ? "" : "\n") + line;
  }
  if (tiles.empty()) return grid;
  auto url = stitchRoleFaces(*work, tiles);
  if (!url.ok()) return grid;
  grid.dataURL = *url;
  grid.captions = captions;
  grid.count = static_cast<int>(tiles.size());
  return grid;
}

OssUploadLimits& ossUploadLimits() {
  static OssUploadLimits limits;
  return limits;
}

// Works in two requests: a token request that yields the addresses, then a PUT of the file to
// put_url. The addresses are returned only when the PUT was answered with a 2xx status.
Result<UploadedVideo> uploadAnchorVideoToOSS(const std::string& videoPath, const std::string& projectCode,
                                             int segmentIndex, const std::string& token, const std::string& apiBase) {
  PostResult t = postBackendJSON(apiBase, "/desktop/video/oss-upload-token", token,
                                 json{{"project_code", projectCode}, {"segment_index", segmentIndex}},
                                 ossUploadLimits().token);
  if (t.buildFailed) return Error::wrap("创建OSS上传令牌请求失败: ", t.error);
  if (!t.ok()) return Error::wrap("获取OSS上传令牌失败: ", t.error);
  const std::string& body = t.response.body;
  // The status is checked before the body is decoded, so an HTTP failure is reported with its code
  // even when the body is no envelope.
  if (t.response.status < 200 || t.response.status > 299)
    return Error("获取OSS上传令牌失败: HTTP " + std::to_string(t.response.status) + ", " + quoteBody(body));
  auto env = decodeEnvelope(body);
  if (!env || !env->success)
    return Error("获取OSS上传令牌失败: " + (env && !env->message.empty() ? env->message : quoteBody(body)));
  const json& d = env->data;
  // A missing field, a field that is no string and data that is no object all read as an empty
  // string. An empty put_url is then stopped by the scheme check below.
  auto text = [&d](const char* k) {
    return d.is_object() && d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : std::string();
  };
  UploadedVideo out{text("get_url"), text("object_key")};
  const std::string putURL = text("put_url");

  // Sent from the file opened and checked here, held until the upload ends.
  auto video = toolInput(fs::path(videoPath));
  if (!video.ok()) return Error::wrap("无法读取角色卡视频: ", video.error());
  // rfind with position 0 can match only at the start, so this is a prefix test; it is
  // case-sensitive.
  if (putURL.rfind("http://", 0) != 0 && putURL.rfind("https://", 0) != 0)
    return Error("创建OSS上传请求失败: unsupported protocol scheme: " + putURL);
  HttpRequest put;
  put.method = "PUT";
  put.url = putURL;
  put.uploadFile = video->path();
  put.timeout = ossUploadLimits().put;
  put.maxBodyBytes = kHttpSmallAnswerBytes;
  auto resp = httpSend(put);
  if (!resp.ok()) return Error::wrap("上传角色卡视频到OSS失败: ", resp.error());
  // An answer having arrived does not mean the file was stored, so the status is tested
  // separately.
  if (resp->status < 200 || resp->status > 299)
    return Error("上传角色卡视频到OSS失败: HTTP " + std::to_string(resp->status) + ", " + quoteBody(resp->body));
  return out;
}

}  // namespace q

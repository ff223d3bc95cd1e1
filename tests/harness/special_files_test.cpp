// Special files where a store's file goes, against the real harness: every operation that reads
// or writes a store of a project, of the settings folder, of an account or of the program folder
// meets a FIFO, a character device, a UNIX socket, a folder, a hard link to a file outside the
// program's folders and a symlink to one. Each call answers within its bound (an error, or the
// work done), the outside file stays as it was, no answer holds a descriptor path, and what a
// followed link would read never reaches the page. A real store at the name (the control) works,
// which also shows that each row's arguments are right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/sha256.h"
#include "tests/harness/harness_process.h"
#include "tests/support/film_kinds.h"
#include "tests/support/test_folder.h"

using namespace q;
using namespace q::testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each call answers within this, error or not; the program never waits on what it found.
constexpr auto kCallBound = 20s;
// What the outside files hold where a store's text can carry it: seen in an answer, a link was
// followed out of the program's folders.
const std::string kMark = "OUTSIDE-7c41e9";

// Where a store lies: a project folder, the settings folder, an account's folder, the program folder.
enum class Where { Project, Settings, Account, Program };

enum class Kind { Regular, Fifo, CharDevice, Socket, Folder, HardLink, SymLink };
constexpr Kind kKinds[] = {Kind::Regular, Kind::Fifo,     Kind::CharDevice, Kind::Socket,
                           Kind::Folder,  Kind::HardLink, Kind::SymLink};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Regular: return "a real store";
    case Kind::Fifo: return "FIFO";
    case Kind::CharDevice: return "character device";
    case Kind::Socket: return "socket";
    case Kind::Folder: return "folder";
    case Kind::HardLink: return "hard link to an outside file";
    case Kind::SymLink: return "symlink to an outside file";
  }
  return "?";
}

struct Call {
  std::string op;
  json args;
};

// A store, an operation that meets it, and its arguments. Texts "{dir}" (the project folder as
// the page knows it), "{code}", "{user}", "{key}", "{film}", "{picture}" and "{mp3}" (base64) are
// put in when the row runs. `before` makes what the operation needs, before anything is planted.
struct Row {
  Where where;
  std::string store;  // below the folder of `where`
  Call call;
  bool reads = false;  // only reads the store (the concurrent test's calls)
  std::vector<Call> before = {};
};

// A JSON array of the arguments.
template <class... T>
json args(T&&... items) {
  json out = json::array();
  (out.push_back(json(std::forward<T>(items))), ...);
  return out;
}

const std::string kRoles = R"([{"id":1,"name":"角色","faceCount":1,"faces":["f1.jpg"],"representative":"f1.jpg"}])";

const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    const Call saveShot{"SaveAudioFile", args("{dir}", "shot_1.mp3", "{mp3}")};
    const Call saveRoles{"SaveRoles", args("{dir}", kRoles)};
    const Call saveSession{"SaveAuthData", args(R"({"token":"t"})")};
    const json vectors = json::array({{{"FileName", "f1.jpg"}, {"Embedding", json::array({1.0, 0.0, 0.0, 0.0})}}});
    const auto P = Where::Project, S = Where::Settings, A = Where::Account, G = Where::Program;
    return std::vector<Row>{
        {P, "copywriting_versions.json", {"LoadCopywritingVersions", args("{dir}")}, true},
        {P, "copywriting_versions.json", {"SaveCopywritingVersion", args("{dir}", "新的文案", "[]", "zh")}},
        {P, "copywriting_versions.json", {"UpdateCopywritingVersionContent", args("{dir}", 0, "改过的文案")}},
        {P, "copywriting_versions.json", {"DeleteCopywritingVersion", args("{dir}", 0)}},
        {P, "script_versions.json", {"LoadScriptVersions", args("{dir}")}, true},
        {P, "script_versions.json", {"SaveScriptVersion", args("{dir}", "新的解说", "zh")}},
        {P, "script_versions.json", {"SetScriptVersionVoice", args("{dir}", 0, "voice-1")}},
        {P, "script_versions.json", {"DeleteScriptVersion", args("{dir}", 0)}},
        {P, "copywriting_chat.json", {"LoadCopywritingChat", args("{dir}")}, true},
        {P, "copywriting_chat.json", {"SaveCopywritingChat", args("{dir}", R"({"messages":[]})")}},
        {P, "detected_shots.json", {"GetDetectedShots", args("{dir}")}, true},
        {P, "detected_shots.json", {"DetectShots", args("{film}", "{dir}", "{code}")}},
        {P, "roles.json", {"GetRoles", args("{dir}")}, true},
        {P, "roles.json", {"CheckRoleFramesStatus", args("{dir}")}, true},
        {P, "face_embeddings.bin", {"LoadFaceEmbeddings", args("{dir}")}, true},
        {P, "face_embeddings.bin", {"GetRoles", args("{dir}")}, true},
        {P, "roles.db", {"GetRoles", args("{dir}")}, true},
        {P, "roles.db", {"LoadFaceEmbeddings", args("{dir}")}, true},
        {P, "roles.db", saveRoles},
        {P, "roles.db", {"SaveFaceEmbeddings", args("{dir}", vectors)}},
        {P, "roles.db", {"ResetProjectWorkflow", args("{dir}")}},
        {P, "cast_bindings.json", {"ManualBindCastToRole", args("{dir}", "演员", "新名字", 1)}, false,
         {saveRoles}},
        {P, "audio/_levelled.json", {"NormalizeProjectTtsAudio", args("{dir}")}, true, {saveShot}},
        {P, "audio/_levelled.json", {"SaveAudioFile", args("{dir}", "shot_2.mp3", "{mp3}")}, false, {saveShot}},
        {P, "audio/shot_1.mp3", saveShot},
        {P, "audio/shot_1.mp3", {"GetAudioDuration", args("{dir}", "shot_1.mp3")}, true},
        {P, "audio/shot_1.mp3", {"DeleteAudioFile", args("{dir}", "shot_1.mp3")}},
        {S, "settings.json", {"LoadSettings", args()}, true},
        {S, "settings.json", {"GetTheme", args()}, true},
        {S, "settings.json", {"SaveSettings", args(R"({"currentPage":"home"})")}},
        {S, "settings.json", {"SetTheme", args("light")}},
        {S, "settings.json", {"ClearPageState", args()}},
        {S, "auth.db", {"LoadAuthData", args()}, true},
        {S, "auth.db", {"SaveAuthData", args(R"({"token":"t"})")}},
        {S, "auth.db", {"ClearAuthData", args()}},
        {S, "app.db", {"GetRememberedCredentials", args()}, true},
        {S, "app.db", {"SaveRememberedCredentials", args("me", "pw")}},
        {S, "app.db", {"ClearRememberedCredentials", args()}},
        // The key the sign-in stores are sealed with.
        {S, "seal.key", {"LoadAuthData", args()}, true, {saveSession}},
        {S, "seal.key", {"SaveRememberedCredentials", args("me", "pw")}},
        {A, "platform_accounts.json", {"ListPlatformAccounts", args("{user}")}, true},
        {A, "platform_accounts.json", {"AddPlatformAccount", args("{user}", "我的账号", "douyin")}},
        {A, "inspiration_conversations.json", {"LoadInspirationConversations", args("{user}")}, true},
        {A, "inspiration_conversations.json", {"SaveInspirationConversations", args("{user}", R"({"list":[]})")}},
        {A, "image_materials.db", {"GetImageMaterials", args("{user}")}, true},
        {A, "image_materials.db", {"AddImageMaterial", args("{user}", "{picture}", "图")}},
        {A, "video_materials.db", {"GetVideoMaterials", args("{user}")}, true},
        {A, "video_materials.db", {"AddVideoMaterial", args("{user}", "{film}", "片")}},
        {G, "montage-saves/{key}.json", {"LoadMontageAutoJSON", args("{key}")}, true},
        {G, "montage-saves/{key}.json", {"ListMontageSaves", args()}, true},
        {G, "montage-saves/{key}.json", {"SaveMontageAutoJSON", args("{key}", R"({"segments":[]})")}},
        {G, "montage-saves/{key}.json", {"DeleteMontageSave", args("{key}")}},
    };
  }();
  return rows;
}

// The generated media the rows hand over (the seeds use files of their own, so that a material
// added by a row is not one the seeded library already holds).
struct Media {
  std::string film, picture, mp3;  // mp3: base64 of a one-second tone
  std::string seedFilm, seedPicture;
};

// One harness's folders and the names its row uses.
struct Place {
  fs::path app, config, data;
  std::string code = "p", user = "u", key = "k";
  fs::path settingsFolder() const { return config / "Quimbrel"; }
  fs::path projectFolder() const { return app / "projects" / code; }
  fs::path folderOf(Where w) const {
    switch (w) {
      case Where::Project: return projectFolder();
      case Where::Settings: return settingsFolder();
      case Where::Account: return settingsFolder() / "users" / user;
      case Where::Program: return app;
    }
    return app;
  }
};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string filled(std::string s, const Place& p, const Media& m) {
  replaceAll(s, "{dir}", p.projectFolder().string());
  replaceAll(s, "{code}", p.code);
  replaceAll(s, "{user}", p.user);
  replaceAll(s, "{key}", p.key);
  replaceAll(s, "{film}", m.film);
  replaceAll(s, "{picture}", m.picture);
  replaceAll(s, "{mp3}", m.mp3);
  return s;
}

json filled(const json& j, const Place& p, const Media& m) {
  if (j.is_string()) return filled(j.get<std::string>(), p, m);
  if (!j.is_array() && !j.is_object()) return j;
  json out = j;
  for (auto& v : out) v = filled(v, p, m);
  return out;
}

fs::path storeFile(const Row& r, const Place& p, const Media& m) {
  return p.folderOf(r.where) / filled(r.store, p, m);
}

// Whether an answer says the operation worked: the bridge's envelope ok, and the operation's own
// answer (an object, or a JSON text of one) without "success" false.
bool worked(const BridgeAnswer& a) {
  if (!a.answered || a.status != 200) return false;
  auto env = parseJson(a.body);
  if (!env || !env->is_object() || !(*env)["ok"].is_boolean() || !(*env)["ok"].get<bool>()) return false;
  json value = (*env)["value"];
  if (value.is_string())
    if (auto inner = parseJson(value.get<std::string>())) value = *inner;
  if (value.is_object() && value.contains("success")) return value["success"] == json(true);
  return true;
}

std::string shortText(const std::string& s, std::size_t n = 400) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

// A harness of its own on `p`'s folders, and its bridge.
struct Started {
  std::unique_ptr<HarnessProcess> process;
  std::optional<BridgeAddress> bridge;
  fs::path errFile;
};
Started startHarness(const Place& p, const fs::path& dir) {
  Started s;
  const fs::path settings = dir / "library-settings.json";
  std::ofstream(settings) << dumpJson(json{{"dataRoot", p.data.string()}});
  s.errFile = dir / "harness.err";
  s.process = std::make_unique<HarnessProcess>(
      std::vector<std::string>{QUIMBREL_HARNESS_EXE, "--app-dir", p.app.string(), "--config-home", p.config.string(),
                               "--library-settings", settings.string()},
      s.errFile);
  s.bridge = bridgeAddressOf(s.process->valueOf("QUIMBREL_HARNESS_URL", 60s));
  return s;
}

// What a sanitizer reported in the harness's error output, if anything.
std::string sanitizerReport(const fs::path& errFile) {
  const std::string err = harnessErrors(errFile);
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (const auto at = err.find(report); at != std::string::npos) return shortText(err.substr(at), 1500);
  return "";
}

// Puts `kind` at `file` (whatever was there removed first, its folder made); the links lead to
// `outside`. Answers why it could not, or "".
std::string plant(Kind kind, const fs::path& file, const fs::path& outside, int n) {
  std::error_code ec;
  fs::remove_all(file, ec);
  fs::create_directories(file.parent_path(), ec);
  auto failed = [&](const char* what) { return std::string(what) + " " + file.string() + ": " + std::strerror(errno); };
  switch (kind) {
    case Kind::Regular:
      if (!fs::copy_file(outside, file, ec)) return "copy " + file.string() + ": " + ec.message();
      return "";
    case Kind::Fifo:
      return ::mkfifo(file.c_str(), 0644) == 0 ? "" : failed("mkfifo");
    case Kind::CharDevice:
      // /dev/zero's numbers where the test may make a device, else a link to it.
      if (::mknod(file.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0) return "";
      return ::symlink("/dev/zero", file.c_str()) == 0 ? "" : failed("symlink");
    case Kind::Socket: {
      // Bound at a short name (a socket's path has a small limit) and moved to the store's name.
      const fs::path shortName = fs::temp_directory_path() / ("qsf-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(n) + ".sock");
      ::unlink(shortName.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return failed("socket");
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", shortName.c_str());
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (!bound) return failed("bind");
      return ::rename(shortName.c_str(), file.c_str()) == 0 ? "" : failed("rename");
    }
    case Kind::Folder:
      return ::mkdir(file.c_str(), 0755) == 0 ? "" : failed("mkdir");
    case Kind::HardLink:
      return ::link(outside.c_str(), file.c_str()) == 0 ? "" : failed("link");
    case Kind::SymLink:
      return ::symlink(outside.c_str(), file.c_str()) == 0 ? "" : failed("symlink");
  }
  return "unknown kind";
}

// Every file below `dir` with its content's SHA-256 and its permission bits.
std::map<std::string, std::string> fingerprint(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string print = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      Sha256 h;
      h.update(bytes.str());
      print += " " + h.hexDigest();
    }
    out[fs::relative(it->path(), dir).string()] = print;
  }
  return out;
}

// The rows' media, made once in `dir`.
Media makeMedia(const fs::path& dir) {
  using q::testing::film_kinds_detail::ffmpeg;
  Media m;
  const std::string film = q::testing::makeFilm(dir, q::testing::FilmKind::HalfSecond);
  EXPECT_FALSE(film.empty());
  m.film = film;
  m.seedFilm = (dir / "seed.mp4").string();
  fs::copy_file(film, m.seedFilm, fs::copy_options::overwrite_existing);
  m.picture = (dir / "picture.png").string();
  EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32", "-frames:v", "1"}, m.picture));
  m.seedPicture = (dir / "seed.png").string();
  fs::copy_file(m.picture, m.seedPicture, fs::copy_options::overwrite_existing);
  const fs::path tone = dir / "tone.mp3";
  EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "libmp3lame"}, tone));
  std::ifstream in(tone, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  m.mp3 = base64Encode(bytes.str());
  return m;
}

void makeFolders(const Place& p) {
  fs::create_directories(p.app / "projects");
  fs::create_directories(p.data);
  fs::create_directories(p.settingsFolder());
  fs::permissions(p.settingsFolder(), fs::perms::owner_all);
}

// The legacy vector file with one face named kMark (what the role library imports).
std::string legacyVectors() {
  std::string out = "RFEMB001";
  auto word = [&out](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  };
  word(1);  // version
  word(4);  // dimension
  word(1);  // count
  word(static_cast<std::uint32_t>(kMark.size()));
  out += kMark;
  for (float f : {1.0f, 0.0f, 0.0f, 0.0f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    word(bits);
  }
  return out;
}

class SpecialFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshTestFolder("quimbrel-special");
    fs::create_directories(root);
    media = makeMedia(root / "media");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Real stores made by the program's own operations, each marked with kMark where its text can
  // carry it, in a harness that then ends (so that every store is whole on disk): the outside
  // files the links lead to. The legacy files the program only reads are written here.
  void makeSeeds() {
    seed.app = root / "seed" / "app";
    seed.config = root / "seed" / "config";
    seed.data = root / "seed" / "data";
    seed.code = seed.user = seed.key = "seed";
    makeFolders(seed);
    Media seedMedia = media;
    seedMedia.film = media.seedFilm;
    seedMedia.picture = media.seedPicture;
    const json marked = json{{"marker", kMark}};
    const std::string markedRoles =
        dumpJson(json::array({{{"id", 1},
                               {"name", kMark},
                               {"faceCount", 1},
                               {"faces", json::array({"f1.jpg"})},
                               {"representative", "f1.jpg"}}}));
    const std::vector<Call> calls = {
        {"CreateProjectDir", args("{code}")},
        {"SaveCopywritingVersion", args("{dir}", kMark, "[]", "zh")},
        {"SaveScriptVersion", args("{dir}", kMark, "zh")},
        {"SaveCopywritingChat",
         args("{dir}",
              dumpJson(json{{"chatMessages", json::array({marked})}, {"conversationHistory", json::array()}}))},
        {"DetectShots", args("{film}", "{dir}", "{code}")},
        {"SaveRoles", args("{dir}", markedRoles)},
        {"SaveFaceEmbeddings",
         args("{dir}", json::array({{{"FileName", kMark}, {"Embedding", json::array({1.0, 0.0, 0.0, 0.0})}}}))},
        {"ManualBindCastToRole", args("{dir}", kMark, kMark + "-2", 1)},
        {"SaveAudioFile", args("{dir}", "shot_1.mp3", "{mp3}")},
        {"SaveSettings", args(dumpJson(marked))},
        {"SaveAuthData", args(dumpJson(marked))},
        {"SaveRememberedCredentials", args(kMark, "pw")},
        {"AddPlatformAccount", args("{user}", kMark, "douyin")},
        {"SaveInspirationConversations", args("{user}", dumpJson(marked))},
        {"AddImageMaterial", args("{user}", "{picture}", kMark)},
        {"AddVideoMaterial", args("{user}", "{film}", kMark)},
        {"SaveMontageAutoJSON", args("{key}", dumpJson(json{{"segments", json::array()}, {"marker", kMark}}))},
    };
    {
      Started h = startHarness(seed, root / "seed");
      ASSERT_TRUE(h.bridge) << harnessErrors(h.errFile);
      for (const auto& c : calls) {
        const BridgeAnswer a = callBridge(*h.bridge, c.op, filled(c.args, seed, seedMedia), kCallBound);
        ASSERT_TRUE(worked(a)) << c.op << ": " << (a.answered ? a.body : a.why);
      }
      ASSERT_EQ(::kill(h.process->pid(), SIGTERM), 0);
      ASSERT_NE(h.process->endsWithin(kCallBound), -1) << "the seeding harness did not end";
    }
    // The shots' store as the program wrote it, with one more shot that carries the mark.
    const fs::path shotsFile = seed.projectFolder() / "detected_shots.json";
    auto shots = parseJson([&] {
      std::ifstream in(shotsFile);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(shots && shots->is_object() && (*shots)["shots"].is_array()) << "no shots stored";
    (*shots)["shots"].push_back(marked);
    std::ofstream(shotsFile, std::ios::trunc) << dumpJson(*shots);
    std::ofstream(seed.projectFolder() / "roles.json") << markedRoles;
    std::ofstream(seed.projectFolder() / "face_embeddings.bin", std::ios::binary) << legacyVectors();
    for (const auto& r : table()) {
      const fs::path file = storeFile(r, seed, media);
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "no seed store " << file;
    }
  }

  // One row with one kind at the store's name, in a harness of its own: the faults found.
  std::vector<std::string> runRow(const Row& row, Kind kind, int n) {
    std::vector<std::string> faults;
    const fs::path dir = root / "rows" / std::to_string(n);
    Place p;
    p.app = dir / "app";
    p.config = dir / "config";
    p.data = dir / "data";
    makeFolders(p);
    fs::create_directories(p.projectFolder());
    fs::create_directories(p.folderOf(row.where));
    fs::permissions(p.folderOf(row.where), fs::perms::owner_all);
    // The sealing key the seeded sign-in stores were sealed with, so that they read back.
    std::error_code ec;
    fs::copy_file(seed.settingsFolder() / "seal.key", p.settingsFolder() / "seal.key", ec);
    const fs::path outsideDir = dir / "outside";
    fs::create_directories(outsideDir);
    const fs::path file = storeFile(row, p, media);
    const fs::path outside = outsideDir / file.filename();
    fs::copy_file(storeFile(row, seed, media), outside);

    Started h = startHarness(p, dir);
    if (!h.bridge) return {"the harness did not start: " + shortText(harnessErrors(h.errFile))};
    for (const auto& c : row.before) {
      const BridgeAnswer a = callBridge(*h.bridge, c.op, filled(c.args, p, media), kCallBound);
      if (!worked(a)) return {"making its data (" + c.op + ") failed: " + shortText(a.answered ? a.body : a.why)};
    }
    if (std::string why = plant(kind, file, outside, n); !why.empty()) return {"cannot plant: " + why};

    const auto before = fingerprint(outsideDir);
    const auto start = std::chrono::steady_clock::now();
    const BridgeAnswer a = callBridge(*h.bridge, row.call.op, filled(row.call.args, p, media), kCallBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!a.answered) {
      faults.push_back(a.why + " (" + std::to_string(took.count()) + " ms)");
      if (h.process->endsWithin(0ms) != -1)
        faults.push_back("the harness ended: " + shortText(harnessErrors(h.errFile)));
    } else if (a.status != 200) {
      faults.push_back("HTTP " + std::to_string(a.status) + ": " + shortText(a.body));
    }
    if (kind == Kind::Regular && a.answered && !worked(a)) faults.push_back("did not work: " + shortText(a.body));
    if (a.body.find("/proc/") != std::string::npos) faults.push_back("the answer holds /proc/: " + shortText(a.body));
    if (kind == Kind::SymLink && a.body.find(kMark) != std::string::npos)
      faults.push_back("the answer holds what the linked outside file holds: " + shortText(a.body));
    if (fingerprint(outsideDir) != before) faults.push_back("the outside file changed");
    if (std::string report = sanitizerReport(h.errFile); !report.empty()) faults.push_back(report);
    return faults;
  }

  fs::path root;
  Media media;
  Place seed;
};

TEST_F(SpecialFilesTest, EveryStoreOperationAnswersAnyKindOfFileAtTheStoresNameAndLeavesOutsideFilesAlone) {
  ASSERT_NO_FATAL_FAILURE(makeSeeds());
  struct Job {
    const Row* row;
    Kind kind;
    std::vector<std::string> faults;
  };
  std::vector<Job> jobs;
  for (Kind k : kKinds)
    for (const auto& r : table()) jobs.push_back({&r, k, {}});
  // Rows run side by side, each in its own harness and folders: a row that hangs holds only its
  // own harness for its bound.
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < jobs.size();) {
        try {
          jobs[i].faults = runRow(*jobs[i].row, jobs[i].kind, static_cast<int>(i));
        } catch (const std::exception& e) {
          jobs[i].faults = {std::string("the row could not be set up: ") + e.what()};
        }
      }
    });
  for (auto& t : pool) t.join();

  std::map<std::string, int> failedByKind;
  for (const auto& j : jobs) {
    if (j.faults.empty()) continue;
    ++failedByKind[kindName(j.kind)];
    std::string text;
    for (const auto& f : j.faults) text += "\n    " + f;
    ADD_FAILURE() << j.row->store << " / " << j.row->call.op << " / " << kindName(j.kind) << ":" << text;
  }
  std::string summary;
  for (const auto& [kind, n] : failedByKind) summary += "\n  " + kind + ": " + std::to_string(n);
  std::cout << jobs.size() << " rows, failed by kind:" << (summary.empty() ? " none" : summary) << std::endl;
}

TEST_F(SpecialFilesTest, BridgeAnswersWhileSixtyFourCallsMeetFifos) {
  std::vector<const Row*> reads;
  for (const auto& r : table())
    if (r.reads && r.where != Where::Settings) reads.push_back(&r);
  ASSERT_FALSE(reads.empty());
  Place p;
  p.app = root / "app";
  p.config = root / "config";
  p.data = root / "data";
  makeFolders(p);
  Started h = startHarness(p, root);
  ASSERT_TRUE(h.bridge) << harnessErrors(h.errFile);

  // Each call a place of its own, its store a FIFO.
  struct Pending {
    const Row* row;
    json args;
    std::unique_ptr<BridgeCall> call;
  };
  std::vector<Pending> calls;
  for (int i = 0; i < 64; ++i) {
    const Row* r = reads[static_cast<std::size_t>(i) % reads.size()];
    Place at = p;
    at.code = "p" + std::to_string(i);
    at.user = "u" + std::to_string(i);
    at.key = "k" + std::to_string(i);
    fs::create_directories(at.projectFolder());
    fs::create_directories(at.folderOf(r->where));
    fs::permissions(at.folderOf(r->where), fs::perms::owner_all);
    for (const auto& c : r->before) {
      const BridgeAnswer a = callBridge(*h.bridge, c.op, filled(c.args, at, media), kCallBound);
      ASSERT_TRUE(worked(a)) << c.op << ": " << (a.answered ? a.body : a.why);
    }
    const fs::path file = storeFile(*r, at, media);
    ASSERT_EQ(plant(Kind::Fifo, file, {}, i), "");
    calls.push_back({r, filled(r->call.args, at, media), nullptr});
  }
  // All 64 are written before the theme is asked for, so they are ahead of it in the server's queue.
  for (auto& c : calls) c.call = std::make_unique<BridgeCall>(*h.bridge, c.row->call.op, c.args);
  const BridgeAnswer theme = callBridge(*h.bridge, "GetTheme", args(), 10s);
  EXPECT_TRUE(worked(theme)) << "GetTheme while 64 calls meet FIFOs: " << (theme.answered ? theme.body : theme.why);

  const auto until = std::chrono::steady_clock::now() + kCallBound;
  for (auto& c : calls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const BridgeAnswer a = c.call->await(std::max(left, std::chrono::milliseconds(1)));
    EXPECT_TRUE(a.answered) << c.row->call.op << " on a FIFO " << c.row->store << ": "
                            << (a.why.rfind("no answer", 0) == 0 ? "no answer within 20 s of the start" : a.why);
    EXPECT_EQ(a.body.find("/proc/"), std::string::npos) << c.row->call.op << ": " << a.body;
  }
  EXPECT_EQ(sanitizerReport(h.errFile), "");
}

}  // namespace

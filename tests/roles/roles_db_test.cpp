/*
 * Exercises the SQLite store of a project's roles, garbage clusters, face vectors and meta keys,
 * from schema creation to import of older files. Most tests write through the store's functions,
 * then check the result twice: loaded back through the same handle, and read as raw bytes over a
 * separate SQLite connection. The fixture gives each test its own project folder below the
 * overridden program folder. Handles are cached per folder, so tests that need a fresh open must
 * close the cached one first. The last tests cover closing, sharing and following the file while a
 * handle is in use.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/registry.h"
#include "roles/operations.h"
#include "roles/roles_db.h"
#include "shell/config.h"
#include "roles_test_support.h"
#include "shell/app.h"

using namespace q;
using namespace q::testing;

namespace {

// No face list and an empty face list are different inputs: both give a count of 0 and an empty
// representative, but only the first leaves Faces unset, which the store has to preserve.
RoleCluster role(std::int64_t id, const std::string& name, std::optional<std::vector<std::string>> faces,
                 const std::string& code = "") {
  RoleCluster r;
  r.ID = id;
  r.Name = name;
  // The count is taken before the next line moves the list out of the parameter; from then on only
  // r.Faces may be read.
  r.FaceCount = faces ? static_cast<std::int64_t>(faces->size()) : 0;
  r.Faces = std::move(faces);
  r.Representative = r.Faces && !r.Faces->empty() ? r.Faces->front() : "";
  r.RoleCode = code;
  return r;
}

// Values climb by 0.001 from the base, so vec(512, 0.1f) runs from 0.1 to about 0.611 and
// neighbouring entries differ.
std::vector<float> vec(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i) * 0.001f;
  return v;
}

// Runs SQL on the file directly, as another program would.
void rawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion only returns from this helper, not from the calling test, and it compiles
  // here because the function returns void.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so it is released with its own function; after a success the
  // pointer is null and freeing it does nothing.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Gives the first column of each row as raw bytes, so blobs holding zero bytes come back whole. It
// returns a value, which rules out ASSERT macros; a failed step is recorded and the result is then
// an empty list.
std::vector<std::string> rawColumn(const std::string& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A statement that failed to prepare stays null, and the check then skips the loop.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const void* p = sqlite3_column_blob(st, 0);
    // SQLite gives a null pointer for a blob of length zero, and a string must not be built from
    // null, hence the "" in its place.
    out.emplace_back(p ? static_cast<const char*>(p) : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A face_embeddings.bin as older releases wrote it.
std::string legacyBin(std::uint32_t version, std::uint32_t dim, const std::vector<FaceEmbedding>& recs,
                      std::optional<std::uint32_t> count = std::nullopt) {
  // Layout: 8 bytes of magic, then version, dimension and count as 4 bytes each, 20 in all; each
  // record follows as name length, name and the raw floats.
  std::string s = "RFEMB001";
  auto put = [&](std::uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version);
  put(dim);
  // A given count replaces the true one, so a test can make the header promise more records than
  // follow.
  put(count.value_or(static_cast<std::uint32_t>(recs.size())));
  for (const auto& r : recs) {
    put(static_cast<std::uint32_t>(r.FileName.size()));
    s += r.FileName;
    s += embeddingToBlob(r.Embedding);
  }
  return s;
}

// The libraries lie in the program's projects folder, as every library the program opens must.
// What the import did: "imported", "nothing", or its error.
std::string migration(const std::string& project) {
  // Folds the three outcomes into one string, so a failed comparison prints the error itself. The
  // value is read only once the result is known to be good.
  auto r = migrateRolesFromFiles(project);
  return !r.ok() ? r.error().message() : *r ? "imported" : "nothing";
}

class RolesDb : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The override is set through a free function and so outlives the fixture object; TearDown
    // clears it again so that no later test runs with this folder.
    setAppDirOverride(dir);
    project = at("proj");
    std::filesystem::create_directories(project);
  }
  void TearDown() override {
    setAppDirOverride({});
    TempDirTest::TearDown();
  }
  std::string at(const std::string& name) const { return (dir / "projects" / name).string(); }
  // Gives null after recording the failure, so a test that dereferences the handle relies on the
  // open having worked. Repeated calls within a test share the cached handle until it is closed.
  RolesDBPtr open() {
    auto db = openRolesDB(project);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }
  std::string file() const { return project + "/roles.db"; }
  std::string project;
};

}  // namespace

TEST_F(RolesDb, SchemaColumnsInOrderAndPrivateFile) {
  auto db = open();
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::pair<const char*, std::vector<std::string>> tables[] = {
      {"roles", {"id", "name", "face_count", "faces_json", "representative", "role_code"}},
      {"face_embeddings", {"file_name", "embedding"}},
      {"meta", {"key", "value"}},
      {"garbage_clusters", {"id", "name", "face_count", "faces_json", "representative", "role_code", "reason"}},
  };
  for (const auto& [table, cols] : tables)
    EXPECT_EQ(rawColumn(file(), std::string("SELECT name FROM pragma_table_info('") + table + "')"), cols) << table;
  // The folder gives the cached handle under every spelling of it.
  EXPECT_EQ(open(), db);
  // The trailing slash makes a different string for the same folder; two handles here would mean
  // the cache goes by spelling.
  auto other = openRolesDB(project + "/");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, db);
}

TEST_F(RolesDb, MissingFolderFailsAtTheSchemaAndIsTriedAgain) {
  const std::string missing = at("later");
  auto first = openRolesDB(missing);
  ASSERT_FALSE(first.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The tail is left
  // open because it carries the underlying error text. The same form is used below.
  EXPECT_EQ(first.error().message().rfind("建表失败: ", 0), 0u) << first.error().message();
  std::filesystem::create_directories(missing);
  // Succeeds only if the failed attempt was not remembered for this path.
  EXPECT_TRUE(openRolesDB(missing).ok());
  EXPECT_TRUE(std::filesystem::exists(missing + "/roles.db"));
}

TEST_F(RolesDb, OldRolesTableGetsRoleCodeOnce) {
  // The table must exist before the first open, so that opening meets a roles table without
  // role_code and has to add the column.
  rawExec(file(),
          "CREATE TABLE roles (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '', face_count INTEGER NOT NULL "
          "DEFAULT 0, faces_json TEXT NOT NULL DEFAULT '[]', representative TEXT NOT NULL DEFAULT '');"
          "INSERT INTO roles (id, name) VALUES (4, 'old');");
  ::testing::internal::CaptureStdout();
  auto db = open();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[RolesDB] 已为旧库添加 role_code 列"), std::string::npos) << log;
  std::vector<RoleCluster> roles;
  ASSERT_TRUE(dbLoadRoles(*db, roles).ok());
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Name, "old");
  // The row that was there before the column reads as an empty code, not as an error.
  EXPECT_EQ(roles[0].RoleCode, "");
  // As a new process would: the handle is gone, the column is found and nothing is added.
  EXPECT_EQ(closeRolesDBHandles(project), 1);
  ::testing::internal::CaptureStdout();
  open();
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("role_code"), std::string::npos) << log;
}

TEST_F(RolesDb, RolesRoundTripAndFailedSaveKeepsTheOldRows) {
  auto db = open();
  // Saved in the order 3, 1 and expected back as 1, 3: loading sorts by id.
  std::vector<RoleCluster> roles = {role(3, "角色3", std::vector<std::string>{"a_person_1.jpg", "b<&>.jpg"}, "AB23"),
                                    role(1, "甲", std::nullopt)};
  roles[0].Reason = "not stored for roles";
  roles[0].RepresentativeImage = "data:never stored";
  ASSERT_TRUE(dbSaveRoles(*db, roles).ok());
  EXPECT_EQ(rawColumn(file(), "SELECT faces_json FROM roles ORDER BY id"),
            (std::vector<std::string>{"null", "[\"a_person_1.jpg\",\"b\\u003c\\u0026\\u003e.jpg\"]"}));
  std::vector<RoleCluster> back;
  ASSERT_TRUE(dbLoadRoles(*db, back).ok());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].ID, 1);
  EXPECT_FALSE(back[0].Faces.has_value());
  EXPECT_EQ(back[1].ID, 3);
  EXPECT_EQ(back[1].Faces, roles[0].Faces);
  EXPECT_EQ(back[1].FaceCount, 2);
  EXPECT_EQ(back[1].Representative, "a_person_1.jpg");
  EXPECT_EQ(back[1].RoleCode, "AB23");
  EXPECT_EQ(back[1].Reason, "");
  EXPECT_EQ(back[1].RepresentativeImage, "");
  EXPECT_TRUE(*dbHasRoles(*db));

  // The second row repeats primary key 5, so the insert fails midway through the save. The two
  // older rows must survive, which needs clearing and inserting to be one transaction.
  auto bad = dbSaveRoles(*db, {role(5, "x", std::nullopt), role(5, "y", std::nullopt)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("插入角色 5 失败: ", 0), 0u) << bad.error().message();
  // The vector still holds two rows from the earlier load; a count of 2 also shows that loading
  // replaces its contents and does not append.
  ASSERT_TRUE(dbLoadRoles(*db, back).ok());
  EXPECT_EQ(back.size(), 2u);

  ASSERT_TRUE(dbUpdateRoleName(*db, 3, "乙").ok());
  // Renaming an id that has no row counts as success and changes nothing.
  ASSERT_TRUE(dbUpdateRoleName(*db, 99, "nobody").ok());
  ASSERT_TRUE(dbLoadRoles(*db, back).ok());
  EXPECT_EQ(back[1].Name, "乙");

  // A save replaces the whole table, so an empty list empties it.
  ASSERT_TRUE(dbSaveRoles(*db, {}).ok());
  EXPECT_FALSE(*dbHasRoles(*db));
}

TEST_F(RolesDb, UndecodableFacesJsonLeavesTheListAbsent) {
  auto db = open();
  // Three ways to be undecodable: no JSON at all, an array of numbers where names are expected,
  // and empty text. Each row still loads, only without its list.
  rawExec(file(), "INSERT INTO roles (id, name, faces_json) VALUES (1, 'a', 'not json'), (2, 'b', '[1,2]'), (3, 'c', '')");
  std::vector<RoleCluster> back;
  ASSERT_TRUE(dbLoadRoles(*db, back).ok());
  ASSERT_EQ(back.size(), 3u);
  for (const auto& r : back) EXPECT_FALSE(r.Faces.has_value()) << r.ID;
  // A row that does not fit the record stops the load with the rows read so far.
  rawExec(file(), "INSERT INTO roles (id, name, face_count) VALUES (4, 'd', 'many')");
  // SQLite keeps the text 'many' in an INTEGER column because it cannot be converted, so the
  // mismatch first shows when row 4 is scanned, after rows 1 to 3 were added.
  auto s = dbLoadRoles(*db, back);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("扫描角色行失败: ", 0), 0u) << s.error().message();
  EXPECT_EQ(back.size(), 3u);
}

TEST_F(RolesDb, GarbageClustersAreNumberedByPosition) {
  auto db = open();
  // The ids 7, 3 and 9 are not kept: the rows come back as 1, 2 and 3 in list order.
  std::vector<RoleCluster> g = {role(7, "g7", std::vector<std::string>{"x.jpg"}), role(3, "g3", std::nullopt),
                                role(9, "g9", std::vector<std::string>{})};
  g[0].Reason = "too small";
  ASSERT_TRUE(dbSaveGarbageClusters(*db, g).ok());
  std::vector<RoleCluster> back;
  ASSERT_TRUE(dbLoadGarbageClusters(*db, back).ok());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].ID, 1);
  EXPECT_EQ(back[0].Name, "g7");
  EXPECT_EQ(back[0].Reason, "too small");
  EXPECT_EQ(back[1].ID, 2);
  EXPECT_EQ(back[1].Name, "g3");
  EXPECT_EQ(back[2].ID, 3);
  // An empty list comes back as an empty list, not as an absent one.
  EXPECT_EQ(back[2].Faces, std::vector<std::string>{});
  ASSERT_TRUE(dbSaveGarbageClusters(*db, {}).ok());
  ASSERT_TRUE(dbLoadGarbageClusters(*db, back).ok());
  EXPECT_TRUE(back.empty());
}

TEST_F(RolesDb, VectorsAreLittleEndianBlobsWithMetaKeys) {
  auto db = open();
  const std::vector<FaceEmbedding> list = {{"a.jpg", {1.0f, -2.5f, 0.1f}}, {"b.jpg", {3.0f}}};
  ASSERT_TRUE(dbSaveEmbeddings(*db, list).ok());
  const auto blobs = rawColumn(file(), "SELECT embedding FROM face_embeddings WHERE file_name = 'a.jpg'");
  ASSERT_EQ(blobs.size(), 1u);
  // Three floats of 4 bytes each make 12.
  ASSERT_EQ(blobs[0].size(), 12u);
  // 1.0f is 0x3f800000, stored as 00 00 80 3f; likewise -2.5f is 0xc0200000, stored as 00 00 20
  // c0. The explicit length 4 is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(blobs[0].substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(blobs[0].substr(4, 4), std::string("\x00\x00\x20\xc0", 4));
  // Two records give "2", and "3" matches the length of the first vector, although b.jpg holds a
  // single value.
  EXPECT_EQ(rawColumn(file(), "SELECT value FROM meta ORDER BY key"), (std::vector<std::string>{"2", "3"}));
  auto back = dbLoadEmbeddings(*db);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Embedding, list[0].Embedding);
  EXPECT_TRUE(*dbHasEmbeddings(*db));

  // Blobs shorter than one value are dropped; a partial last value is cut off.
  rawExec(file(), "INSERT INTO face_embeddings VALUES ('short.jpg', x'010203'), ('odd.jpg', x'0000803f000000')");
  back = dbLoadEmbeddings(*db);
  ASSERT_TRUE(back.ok());
  // Two saved rows plus odd.jpg: its 7 bytes hold one whole float, 0x3f800000 or 1.0, and the 3
  // left over are cut. The 3 bytes of short.jpg hold none.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(back->back().FileName, "odd.jpg");
  EXPECT_EQ(back->back().Embedding, std::vector<float>{1.0f});

  // A name twice rolls everything back.
  auto dup = dbSaveEmbeddings(*db, {{"c.jpg", {1}}, {"c.jpg", {2}}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message().rfind("插入向量 c.jpg 失败: ", 0), 0u) << dup.error().message();
  // Still three, so neither the clearing of the old rows nor the first c.jpg stayed behind.
  EXPECT_EQ(dbLoadEmbeddings(*db)->size(), 3u);

  // An empty list clears the vectors and both meta keys.
  ASSERT_TRUE(dbSaveEmbeddings(*db, {}).ok());
  EXPECT_TRUE(rawColumn(file(), "SELECT value FROM meta").empty());
  EXPECT_FALSE(*dbHasEmbeddings(*db));
}

TEST_F(RolesDb, SaveAndLoadFaceEmbeddings) {
  ASSERT_TRUE(SaveFaceEmbeddings(project, {{"a.jpg", vec(512, 0.1f)}, {"b.jpg", vec(512, 0.2f)}}).ok());
  // The leading record has no values, which makes the dimension 0. The whole list is refused and
  // the two vectors saved before remain, as the load below shows.
  auto refused = SaveFaceEmbeddings(project, {{"x.jpg", {}}, {"y.jpg", vec(512, 0)}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "embedding 维度为 0");
  auto loaded = LoadFaceEmbeddings(project);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at(0).Embedding.size(), 512u);

  // Saving nothing succeeds, but loading from an empty store is an error whose text tells the user
  // to run the clustering first.
  ASSERT_TRUE(SaveFaceEmbeddings(project, {}).ok());
  auto empty = LoadFaceEmbeddings(project);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "向量库为空，请先完成人物聚簇");
  // A folder without a library reads as the empty store; reading creates nothing.
  EXPECT_EQ(LoadFaceEmbeddings(at("nowhere")).error().message(), "向量库为空，请先完成人物聚簇");
  EXPECT_FALSE(std::filesystem::exists(at("nowhere")));
  std::filesystem::create_directories(at("bare"));
  EXPECT_EQ(LoadFaceEmbeddings(at("bare")).error().message(), "向量库为空，请先完成人物聚簇");
  EXPECT_FALSE(std::filesystem::exists(at("bare") + "/roles.db"));
  // Unlike reading, saving must open the library even for an empty list, so a missing folder fails
  // here, with the schema error wrapped in a second prefix.
  EXPECT_EQ(SaveFaceEmbeddings(at("nowhere"), {}).error().message().rfind("打开 roles.db 失败: 建表失败: ", 0),
            0u);
}

TEST_F(RolesDb, PageOperationsSpeakTheFieldNames) {
  // The page's folders must lie in the program's projects folder.
  setAppDirOverride(dir);
  project = (dir / "projects" / "p1").string();
  std::filesystem::create_directories(project);
  App app;
  OperationRegistry reg;
  // From here the calls go by name with JSON arguments, so they also cover the decoding and
  // encoding of the records.
  registerRolesOperations(reg, app);
  auto saved = reg.call("SaveFaceEmbeddings",
                        json::array({project, json::array({{{"FileName", "a.jpg"}, {"Embedding", {0.1, 0.25}}}})}));
  ASSERT_TRUE(saved.ok) << saved.error;
  auto loaded = reg.call("LoadFaceEmbeddings", json::array({project}));
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The values pass through 32-bit floats, yet 0.1 must come back as 0.1 and not as 0.10000000149.
  EXPECT_EQ(dumpJson(loaded.value), R"([{"Embedding":[0.1,0.25],"FileName":"a.jpg"}])");
  // Text where the list of numbers belongs makes the call fail.
  auto bad = reg.call("SaveFaceEmbeddings", json::array({project, json::array({{{"Embedding", "x"}}})}));
  EXPECT_FALSE(bad.ok);
  auto none = reg.call("LoadFaceEmbeddings", json::array({(dir / "projects" / "empty").string()}));
  EXPECT_FALSE(none.ok);
  // This folder lies beside projects, not in it, so the path itself is refused and the message
  // differs from that of an empty store.
  auto outside = reg.call("LoadFaceEmbeddings", json::array({(dir / "proj").string()}));
  EXPECT_EQ(outside.error, "非法的项目目录路径");
  setAppDirOverride({});
}

TEST_F(RolesDb, ImportOfTheOlderFiles) {
  const json rolesJson = json::array({roleClusterToJson(role(1, "甲", std::vector<std::string>{"a.jpg"}, "AAAA")),
                                      roleClusterToJson(role(2, "乙", std::nullopt))});
  ASSERT_TRUE(writeFile(project + "/roles.json", dumpJson(rolesJson), 0644).ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migration(project), "imported");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[RolesDB] 从 roles.json 迁移 2 个角色到 SQLite"), std::string::npos) << log;
  EXPECT_EQ(migration(project), "nothing");  // the roles are there now; no vector file
  // The import reads the older file and leaves it in place.
  EXPECT_TRUE(std::filesystem::exists(project + "/roles.json"));
  std::vector<RoleCluster> roles;
  ASSERT_TRUE(dbLoadRoles(*open(), roles).ok());
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].RoleCode, "AAAA");

  // Roles in the database and only the vector file: the vectors come in, the roles stay.
  ASSERT_TRUE(writeFile(project + "/roles.json", "[]", 0644).ok());
  ASSERT_TRUE(writeFile(project + "/face_embeddings.bin",
                        legacyBin(1, 3, {{"a.jpg", {1, 2, 3}}, {"b.jpg", {4, 5, 6}}}), 0644)
                  .ok());
  ::testing::internal::CaptureStdout();
  // The two parts are judged separately: roles already present do not keep the vectors from being
  // imported.
  EXPECT_EQ(migration(project), "imported");
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[RolesDB] 从 face_embeddings.bin 迁移 2 条向量到 SQLite"), std::string::npos) << log;
  auto emb = dbLoadEmbeddings(*open());
  ASSERT_TRUE(emb.ok());
  ASSERT_EQ(emb->size(), 2u);
  EXPECT_EQ(emb->at(1).Embedding, (std::vector<float>{4, 5, 6}));
  ASSERT_TRUE(dbLoadRoles(*open(), roles).ok());
  EXPECT_EQ(roles.size(), 2u);
  EXPECT_EQ(migration(project), "nothing");
}

TEST_F(RolesDb, ImportPassesOverBadFiles) {
  ASSERT_TRUE(writeFile(project + "/roles.json", "{not json", 0644).ok());
  ASSERT_TRUE(writeFile(project + "/face_embeddings.bin", legacyBin(2, 3, {{"a.jpg", {1, 2, 3}}}), 0644).ok());
  // Neither invalid JSON nor a vector file of version 2 is reported as an error; the import skips
  // both and says it did nothing.
  EXPECT_EQ(migration(project), "nothing");
  EXPECT_FALSE(*dbHasEmbeddings(*open()));
  // Valid JSON this time, but the id is text, so the record cannot be decoded.
  ASSERT_TRUE(writeFile(project + "/roles.json", R"([{"id": "one"}])", 0644).ok());
  EXPECT_EQ(migration(project), "nothing");
  EXPECT_EQ(migration(at("missing")), "nothing");
}

TEST_F(RolesDb, DamagedVectorFilesEndInReadErrors) {
  // 55 bytes: a header of 20, then 4+5+8 = 17 for a.jpg and 4+6+8 = 18 for bb.jpg. The cases below
  // cut or extend this layout.
  const std::string good = legacyBin(1, 2, {{"a.jpg", {1, 2}}, {"bb.jpg", {3, 4}}});
  // The errors tell two endings apart: "EOF" when no byte of a field is left, "unexpected EOF"
  // when it breaks off inside. Cut at 14, the file holds 2 of the 4 bytes of dim; cut at 16, it
  // ends exactly before count. Item numbers start at 0, so one good record with an inflated count
  // fails at item 1.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"short header", "RFEMB0", "face_embeddings.bin 头部读取失败: unexpected EOF"},
      {"wrong magic", "RFEMB002" + good.substr(8), "face_embeddings.bin 文件头魔数不匹配，可能已损坏"},
      {"version 2", legacyBin(2, 2, {}), "face_embeddings.bin 版本不匹配 (文件=2, 代码=1)"},
      {"no dim", good.substr(0, 14), "读取 dim 失败: unexpected EOF"},
      {"no count", good.substr(0, 16), "读取 count 失败: EOF"},
      {"count far beyond the file", legacyBin(1, 2, {{"a.jpg", {1, 2}}}, 0xffffffffu),
       "读取 filenameLen 失败 (第 1 项): EOF"},
      {"huge name length", legacyBin(1, 2, {}, 1) + std::string("\xff\xff\xff\x7f", 4) + "abc",
       "读取 filename 失败 (第 0 项): unexpected EOF"},
      {"huge dimension", legacyBin(1, 0xfffffff0u, {}, 1) + std::string("\x01\x00\x00\x00", 4) + "a" + "12345678",
       "读取 embedding 失败 (第 0 项): unexpected EOF"},
      {"last vector cut", good.substr(0, good.size() - 3), "读取 embedding 失败 (第 1 项): unexpected EOF"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(project + "/face_embeddings.bin", c.bytes, 0644).ok());
    // Calls the file reader directly, because the import would hide these errors behind "nothing".
    auto r = loadFaceEmbeddingsFromFile(project);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  ASSERT_TRUE(writeFile(project + "/face_embeddings.bin", good + "trailing bytes", 0644).ok());
  // The count in the header decides where reading stops, so bytes after the last record are
  // ignored.
  auto ok = loadFaceEmbeddingsFromFile(project);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at(1).FileName, "bb.jpg");
  EXPECT_EQ(ok->at(1).Embedding, (std::vector<float>{3, 4}));
  std::filesystem::remove(project + "/face_embeddings.bin");
  EXPECT_EQ(loadFaceEmbeddingsFromFile(project).error().message().rfind("打开向量库失败: ", 0), 0u);
}

TEST_F(RolesDb, ResetClosesEverySpellingAndLaterUsersGetAnError) {
  auto a = open();
  auto b = *openRolesDB(project + "/");
  EXPECT_EQ(b, a);
  ASSERT_TRUE(dbSaveRoles(*a, {role(1, "x", std::nullopt)}).ok());
  // Gives 1 although two spellings were opened: handles are counted, not names.
  EXPECT_EQ(closeRolesDBHandles(project + "/"), 1);
  std::vector<RoleCluster> roles;
  // The pointer is still held here, but its database is closed, so use ends in an error instead of
  // reopening the file.
  auto s = dbLoadRoles(*a, roles);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "查询 roles 失败: sql: database is closed");
  EXPECT_FALSE(dbHasRoles(*b).ok());
  // The file can go; the next use makes a new, empty library.
  std::filesystem::remove(file());
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, a);
  EXPECT_FALSE(*dbHasRoles(*fresh));
  // A folder with no open handle is no error, just a count of 0.
  EXPECT_EQ(closeRolesDBHandles(at("other")), 0);
}

TEST_F(RolesDb, ResetWaitsForTheCurrentUser) {
  auto db = open();
  std::atomic<bool> inside{false}, finished{false};
  Status inner;
  std::thread user([&] {
    inner = db->withConn([&](SqliteDb& c) -> Status {
      // Set from within withConn, so the main thread starts closing only once this thread has the
      // connection.
      inside = true;
      // Leaves the close time to arrive during the use; if it did not wait, finished would still
      // be false when it returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Status s = c.exec("INSERT INTO meta (key, value) VALUES ('k', 'v')");
      finished = true;
      return s;
    });
  });
  while (!inside) std::this_thread::yield();
  closeRolesDBHandles(project);
  EXPECT_TRUE(finished.load());
  // Joining comes before reading inner, which is a plain variable written by the other thread.
  user.join();
  EXPECT_TRUE(inner.ok()) << inner.error().message();
  EXPECT_EQ(rawColumn(file(), "SELECT value FROM meta WHERE key = 'k'"), std::vector<std::string>{"v"});
}

TEST_F(RolesDb, ConcurrentUsersOfOneHandle) {
  auto db = open();
  std::vector<std::thread> threads;
  // Worker threads only count their failures; the one expectation runs after all have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<RoleCluster> roles;
        // Threads 0, 2 and 4 save while 1, 3 and 5 load, 20 rounds each on the same handle.
        if (t % 2 == 0) {
          // Each save replaces the table with a single row, so a reader may see none before the
          // first save or one after it. More than one would mean it saw a save half done.
          if (!dbSaveRoles(*db, {role(t * 100 + i, "r", std::nullopt)}).ok()) ++failures;
        } else if (!dbLoadRoles(*db, roles).ok() || roles.size() > 1) {
          ++failures;
        }
        // Looks up the cached handle while other threads are using it, so the cache is under load
        // as well.
        if (!openRolesDB(project).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RolesDb, AHandleFollowsTheFileAtItsPath) {
  // Another copy of the program may set the file aside or reset the project meanwhile: what this
  // handle writes then belongs in the file now at the path, not in the one that went.
  auto db = open();
  ASSERT_TRUE(dbSaveRoles(*db, {role(1, "old", std::nullopt)}).ok());
  // The open connection still refers to the renamed file, since a rename changes the name and not
  // the file. The next save has to notice that nothing lies at the path and create a new library
  // there.
  std::filesystem::rename(file(), file() + ".gone");
  ASSERT_TRUE(dbSaveRoles(*db, {role(2, "new", std::nullopt)}).ok());
  EXPECT_EQ(rawColumn(file(), "SELECT name FROM roles"), std::vector<std::string>{"new"});
  // The file set aside keeps its old row, so the second save did not reach it.
  EXPECT_EQ(rawColumn(file() + ".gone", "SELECT name FROM roles"), std::vector<std::string>{"old"});
}

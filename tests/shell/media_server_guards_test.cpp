// The media server against hostile clients and hostile folders: links below the projects folder
// (swapped while requests run), slow request heads, malformed heads, several Hosts, and the
// external-file route's limits.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "shell/media_server.h"
#include "tests/shell/media_server_fixture.h"

using namespace q;
using q::testing::connectTo;
using q::testing::exchange;
using q::testing::fetch;
using q::testing::RawAnswer;
using q::testing::readAnswer;
using q::testing::sendText;
using q::testing::waitForClose;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- links below the projects folder ------------------------------------------------------------

TEST_F(MediaServerTest, LinksBelowTheProjectsFolderAreNeverServed) {
  // The two texts differ, so a body shows which file was really opened. The `outside` folder sits
  // beside the projects folder, not below it.
  write(root / "p1" / "audio" / "voice.wav", "INSIDE");
  write(appDir / "outside" / "secret.wav", "OUTSIDE-SECRET");
  fs::create_symlink(appDir / "outside" / "secret.wav", root / "p1" / "audio" / "out.wav");
  fs::create_symlink(root / "p1" / "audio" / "voice.wav", root / "p1" / "audio" / "in.wav");
  fs::create_symlink("voice.wav", root / "p1" / "audio" / "rel.wav");
  // Traced from the link's own folder, projects/p1/audio: the first ".." gives p1, the second
  // projects, the third the program folder, so the link ends at outside/secret.wav.
  fs::create_symlink("../../../outside/secret.wav", root / "p1" / "audio" / "climb.wav");
  fs::create_symlink(appDir / "outside", root / "p1" / "linked");
  fs::create_symlink(root / "p1" / "audio", root / "p1" / "inlinked");
  // Here the project folder itself is the link, so the refusal has to cover the first part of the
  // path below the root as well as the last.
  fs::create_symlink(root / "p1", root / "p2");
  struct Case {
    const char* what;
    const char* rel;
    int status;
  };
  // The rule is that no part of the path below the root may be a link, wherever it leads. That is
  // why links to voice.wav inside the folder expect 404 just like those that leave it.
  const Case cases[] = {
      {"a plain file", "p1/audio/voice.wav", 200},
      {"a file that is a link out of the folder", "p1/audio/out.wav", 404},
      {"a file that is a link to a file inside", "p1/audio/in.wav", 404},
      {"a file that is a relative link inside", "p1/audio/rel.wav", 404},
      {"a file that is a link climbing out", "p1/audio/climb.wav", 404},
      {"a file in a linked folder outside", "p1/linked/secret.wav", 404},
      {"a file in a linked folder inside", "p1/inlinked/voice.wav", 404},
      {"a file of a linked project folder", "p2/audio/voice.wav", 404},
  };
  // The option is set when a server is made, so each way of opening files gets its own server on
  // the same root. One table holds for both: a change to one way must keep the same answers as the
  // other.
  for (bool openat2 : {true, false}) {
    auto s = another([openat2](MediaServerOptions& o) { o.useOpenat2 = openat2; });
    for (const Case& c : cases) {
      auto r = fetch(s->projectFileURL(c.rel));
      EXPECT_EQ(r.status, c.status) << c.what << (openat2 ? " (openat2)" : " (walk)");
      // Looked at whatever the status is, so outside bytes sent along with an error answer would
      // fail the test too.
      EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos) << c.what;
      if (c.status == 200) { EXPECT_EQ(r.body, "INSIDE") << c.what; }
    }
  }
}

// One thread swaps the names while four clients sort their answers into counters. The main thread
// judges the totals after all of them are joined.
TEST_F(MediaServerTest, ALinkSwappedDuringRequestsNeverServesTheFileOutside) {
  // The measured attack: a name in a project folder that turns, between the check and the open,
  // from a file inside into a link to a file outside. The swaps are atomic exchanges, as fast as
  // the machine makes them, while four clients ask for the name.
  const std::string inside = "INSIDE-" + std::string(2000, 'i');
  // The outside text is one byte longer than the inside one, 2008 against 2007. An answer that
  // mixes the size of one file with the bytes of the other does not equal `inside` and cannot pass
  // as a good one.
  const std::string outside = "OUTSIDE-" + std::string(2000, 'o');
  write(appDir / "outside" / "x.wav", outside);
  write(root / "p1" / "media" / "x.wav", inside);
  struct Case {
    const char* what;
    fs::path real, link;  // exchanged with each other
    const char* rel;      // asked for
  };
  // The first case puts the link at the last part of the path, the second at a folder on the way,
  // which a check of the last part alone would miss.
  const Case cases[] = {
      {"the file itself", root / "p1" / "audio" / "x.wav", root / "p1" / "audio" / "x.link", "p1/audio/x.wav"},
      {"its folder", root / "p1" / "media", root / "p1" / "media.link", "p1/media/x.wav"},
  };
  write(root / "p1" / "audio" / "x.wav", inside);
  fs::create_symlink(appDir / "outside" / "x.wav", root / "p1" / "audio" / "x.link");
  fs::create_symlink(appDir / "outside", root / "p1" / "media.link");
  for (bool openat2 : {true, false}) {
    auto s = another([openat2](MediaServerOptions& o) { o.useOpenat2 = openat2; });
    for (const Case& c : cases) {
      std::atomic<bool> done{false};
      std::atomic<long> swaps{0};
      std::thread swapper([&] {
        while (!done.load()) {
          // RENAME_EXCHANGE trades the two names in one step, so the requested name exists at
          // every moment. A 404 then comes from meeting the link, not from a gap between two
          // renames.
          if (::renameat2(AT_FDCWD, c.real.c_str(), AT_FDCWD, c.link.c_str(), RENAME_EXCHANGE) != 0) {
            ADD_FAILURE() << "renameat2: " << std::strerror(errno);
            return;
          }
          swaps.fetch_add(1);
        }
      });
      // Each of the 4 x 200 = 800 requests of a round adds to exactly one of these four counters.
      std::atomic<int> outsideServed{0}, insideServed{0}, refused{0}, other{0};
      std::vector<std::thread> clients;
      for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            // Sent without fetch(), which reports a failed transfer as a test failure and hands
            // back an empty response. Here such a failure is counted in `other`.
            HttpRequest r;
            r.url = s->projectFileURL(c.rel);
            r.timeout = 30s;
            auto resp = httpSend(r);
            // The order of the branches matters: outside bytes are looked for before the status,
            // so they count as served outside under any status. A 200 must then match the whole
            // inside text, so a cut or mixed body lands in `other`.
            if (!resp.ok()) {
              other.fetch_add(1);
            } else if (resp->body.find("OUTSIDE") != std::string::npos) {
              outsideServed.fetch_add(1);
            } else if (resp->status == 200 && resp->body == inside) {
              insideServed.fetch_add(1);
            } else if (resp->status == 404) {
              refused.fetch_add(1);
            } else {
              other.fetch_add(1);
            }
          }
        });
      }
      // The clients are joined before `done` is set, so the swapping goes on until the last
      // request is answered. The swapper holds references to this round's locals and must be
      // joined before the round ends.
      for (auto& t : clients) t.join();
      done = true;
      swapper.join();
      const std::string what = std::string(c.what) + (openat2 ? " (openat2)" : " (walk)");
      EXPECT_EQ(outsideServed.load(), 0) << what;
      EXPECT_EQ(other.load(), 0) << what;
      // With few swaps the names would hardly have moved under the requests, and the zero for
      // outside answers would prove little.
      EXPECT_GT(swaps.load(), 100) << what;
      // Both states were met: the swap really raced the requests.
      EXPECT_GT(insideServed.load(), 0) << what;
      EXPECT_GT(refused.load(), 0) << what;
      // Leave the real one in its place for the next round.
      if (fs::is_symlink(c.real)) {
        // An odd number of exchanges leaves the link under the real name: after 101 swaps one more
        // is needed, after 102 none. is_symlink looks at the name itself and does not follow it.
        ASSERT_EQ(::renameat2(AT_FDCWD, c.real.c_str(), AT_FDCWD, c.link.c_str(), RENAME_EXCHANGE), 0);
      }
    }
  }
}

// ---- slow clients ---------------------------------------------------------------------------

TEST_F(MediaServerTest, SlowHeadsAreClosedAtTheirDeadlineAndOthersAreServed) {
  // Many more slow clients than workers, each sending its request head a byte at a time, some
  // sending nothing, some after a first answer on a kept-alive connection. Normal requests are
  // all answered meanwhile, and each slow connection is closed by the server once its deadline
  // has passed.
  constexpr auto kDeadline = 5s;
  // Forty slow connections meet four threads. If an unfinished head held a thread, four of them
  // would be enough to leave none for the normal requests.
  auto s = another([&](MediaServerOptions& o) {
    o.threads = 4;
    o.headerTimeout = kDeadline;
  });
  // The fixture's `host` names the port of the other server. This server needs its own, because a
  // foreign Host is answered with 403, as OneHostOnly shows.
  const std::string sHost = "127.0.0.1:" + std::to_string(s->port());
  write(appDir / "small.txt", "still served");
  const std::string url = s->externalFileURL((appDir / "small.txt").string());
  const std::string path = pathOf(url);

  // The kinds differ in where the head stalls: in its first line, in a later header, before any
  // byte, or in the second request of a connection that already had an answer. With i % 4 over 40
  // connections there are ten of each.
  enum class Kind { RequestLine, Headers, Nothing, KeptAlive };
  struct Slow {
    Kind kind;
    int fd = -1;
    std::string script;  // sent a byte at a time
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point start;  // its deadline counts from here
    // Set by the main thread and read by the trickler, hence atomic; `sent` is plain because the
    // trickler alone uses it. The atomic also makes Slow impossible to move, so the vector holds
    // pointers.
    std::atomic<bool> closed{false};
  };
  std::vector<std::unique_ptr<Slow>> slow;
  // The blank line that ends a request head is left out on purpose. A connection that sends just
  // this text stays unfinished even if every byte of it arrives.
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + sHost + "\r\n";
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<Slow>();
    c->kind = static_cast<Kind>(i % 4);
    c->fd = connectTo(s->port());
    c->start = std::chrono::steady_clock::now();
    switch (c->kind) {
      case Kind::RequestLine:
        c->script = head;
        break;
      case Kind::Headers:
        ASSERT_TRUE(sendText(c->fd, head));
        // These 208 bytes, sent one per 200 ms, take more than 41 seconds, so the header is still
        // growing when the 5 second deadline passes.
        c->script = "X-Slow: " + std::string(200, 'z');
        break;
      case Kind::Nothing:
        break;
      case Kind::KeptAlive: {
        // The added blank line completes this first request. Reading the whole answer before the
        // script starts makes sure that the slow bytes belong to a second head on the same
        // connection.
        ASSERT_TRUE(sendText(c->fd, head + "\r\n"));
        std::string pending;
        RawAnswer a = readAnswer(c->fd, pending);
        ASSERT_EQ(a.status, 200);
        ASSERT_EQ(a.body, "still served");
        c->script = head;
        c->start = std::chrono::steady_clock::now();  // the first byte of the next request follows at once
        break;
      }
    }
    slow.push_back(std::move(c));
  }
  std::atomic<bool> stopTrickling{false};
  // The vector no longer changes once this thread runs, so both threads can walk it without a
  // lock. Each connection gets about five bytes a second. A timeout that started anew with each
  // byte would not fire here, so the deadline has to cover the head as a whole.
  std::thread trickler([&] {
    while (!stopTrickling.load()) {
      for (auto& c : slow) {
        // The Nothing kind has an empty script, so it is skipped from the first pass on and its
        // connection stays silent.
        if (c->closed.load() || c->sent >= c->script.size()) continue;
        // MSG_DONTWAIT keeps one full socket from holding up the others, and MSG_NOSIGNAL keeps a
        // connection closed by the server from ending the test with SIGPIPE. A byte that was not
        // taken is tried again in the next pass.
        if (::send(c->fd, c->script.data() + c->sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c->sent;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // Normal requests from three clients while all of that goes on.
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::thread> normal;
  for (int t = 0; t < 3; ++t) {
    normal.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        HttpRequest r;
        r.url = url;
        r.timeout = 30s;
        auto resp = httpSend(r);
        if (resp.ok() && resp->status == 200 && resp->body == "still served") answered.fetch_add(1);
      }
    });
  }
  for (auto& t : normal) t.join();
  const auto took = std::chrono::steady_clock::now() - begin;
  // Three clients with six requests each make 18.
  EXPECT_EQ(answered.load(), 18);
  // Normal requests that had to wait for threads held by slow heads would get them when the
  // deadline frees them, so finishing sooner shows that they did not wait.
  EXPECT_LT(took, kDeadline) << "the normal requests waited for the slow ones";

  // Each slow connection is closed by the server, and not before its deadline.
  const auto waitUntil = std::chrono::steady_clock::now() + kDeadline + 15s;
  for (auto& c : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - std::chrono::steady_clock::now());
    EXPECT_TRUE(waitForClose(c->fd, std::max(left, 1ms))) << "kind " << static_cast<int>(c->kind);
    c->closed = true;
    const auto lived = std::chrono::steady_clock::now() - c->start;
    // `start` is read on the client's side and need not match the moment from which the server
    // counts, so a close up to 250 ms early is accepted.
    EXPECT_GE(lived, kDeadline - 250ms) << "kind " << static_cast<int>(c->kind);
  }
  stopTrickling = true;
  trickler.join();
  // The descriptors are closed after the trickler has ended. Closed earlier, a number could be
  // reused for another connection while the trickler still sends to it.
  for (auto& c : slow) ::close(c->fd);
  // And the server still answers.
  EXPECT_EQ(fetch(url).body, "still served");
}

TEST_F(MediaServerTest, KeptAliveAndPipelinedRequestsAreAnswered) {
  write(appDir / "a.txt", "first");
  write(appDir / "b.txt", "second");
  const std::string a = pathOf(ext(appDir / "a.txt"));
  const std::string b = pathOf(ext(appDir / "b.txt"));
  const int s = connectTo(server->port());
  // One string serves all reads on this connection: readAnswer may receive the start of the next
  // answer together with the current one and leaves it here for the next call.
  std::string pending;
  ASSERT_TRUE(sendText(s, "GET " + a + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  RawAnswer r1 = readAnswer(s, pending);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "first");
  EXPECT_NE(r1.head.find("Connection: keep-alive"), std::string::npos) << r1.head;
  // Two requests in one piece, the second asking for the connection to end.
  ASSERT_TRUE(sendText(s, "GET " + b + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=1-2\r\n\r\nHEAD " + a +
                              " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
  RawAnswer r2 = readAnswer(s, pending);
  EXPECT_EQ(r2.status, 206);
  // Ranges count from zero and include both ends, so bytes 1-2 of "second" are "ec".
  EXPECT_EQ(r2.body, "ec");
  // The HEAD answer announces 5 bytes, the length of "first", but sends none. readAnswer waits for
  // them until the server closes the connection, then returns with the status and head filled in,
  // so this read relies on "Connection: close".
  RawAnswer r3 = readAnswer(s, pending);
  EXPECT_EQ(r3.status, 200);
  EXPECT_NE(r3.head.find("Content-Length: 5\r\n"), std::string::npos) << r3.head;
  EXPECT_NE(r3.head.find("Connection: close"), std::string::npos) << r3.head;
  EXPECT_TRUE(waitForClose(s, 10s));
  // When a body stops short, readAnswer leaves the bytes it got in `pending`, so an empty string
  // means that no partial body followed the HEAD answer.
  EXPECT_TRUE(pending.empty());
  ::close(s);
}

TEST_F(MediaServerTest, MalformedAndOversizedHeadsAreRefused) {
  write(appDir / "a.txt", "content");
  const std::string p = pathOf(ext(appDir / "a.txt"));
  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: closed without an answer
  };
  // A bare line feed is accepted as a line end, while the other deviations are refused. An
  // unsupported version gets 505, but a missing one is a malformed line and gets 400. The 20000
  // byte header passes the limit of 16384 bytes, and no answer comes, so RawAnswer keeps its
  // status of 0.
  const Case cases[] = {
      {"well formed", "GET " + p + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 200},
      {"bare line ends", "GET " + p + " HTTP/1.1\nHost: " + host + "\nConnection: close\n\n", 200},
      {"no version", "GET " + p + "\r\nHost: " + host + "\r\n\r\n", 400},
      {"a folded header", "GET " + p + " HTTP/1.1\r\nHost: " + host + "\r\n x\r\n\r\n", 400},
      {"a header without colon", "GET " + p + " HTTP/1.1\r\nHost: " + host + "\r\nbroken\r\n\r\n", 400},
      {"a space before the colon", "GET " + p + " HTTP/1.1\r\nHost : " + host + "\r\n\r\n", 400},
      {"HTTP/2.0", "GET " + p + " HTTP/2.0\r\nHost: " + host + "\r\n\r\n", 505},
      {"not a path", "GET http://" + host + p + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400},
      {"a head over 16 KiB", "GET " + p + " HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 0},
  };
  // Every case uses a connection of its own, so what a refused head leaves behind cannot reach the
  // next case.
  for (const Case& c : cases) {
    RawAnswer a = exchange(server->port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status != 200) { EXPECT_EQ(a.body.find("content"), std::string::npos) << c.what; }
  }
  EXPECT_EQ(fetch(ext(appDir / "a.txt")).body, "content");
}

// ---- Host -----------------------------------------------------------------------------------

TEST_F(MediaServerTest, OneHostOnly) {
  write(appDir / "a.txt", "content");
  const std::string p = pathOf(ext(appDir / "a.txt"));
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    int status;
  };
  // The number of Host headers is judged apart from their value: two give 400 even when they are
  // equal, while a single foreign one or none gives 403.
  const Case cases[] = {
      {"one Host", {host}, 200},
      {"the same Host twice", {host, host}, 400},
      {"a foreign second Host", {host, "evil.example"}, 400},
      {"a foreign first Host", {"evil.example", host}, 400},
      {"an empty second Host", {host, ""}, 400},
      {"a foreign Host", {"evil.example"}, 403},
      {"no Host", {}, 403},
  };
  for (const Case& c : cases) {
    std::string req = "GET " + p + " HTTP/1.1\r\n";
    // The name alternates between "Host" and "host", so a repeated header must be found whatever
    // its case.
    for (std::size_t i = 0; i < c.hosts.size(); ++i) req += std::string(i % 2 == 0 ? "Host" : "host") + ": " + c.hosts[i] + "\r\n";
    req += "Connection: close\r\n\r\n";
    RawAnswer a = exchange(server->port(), req);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status != 200) { EXPECT_EQ(a.body.find("content"), std::string::npos) << c.what; }
  }
}

// ---- the external-file route ----------------------------------------------------------------

TEST_F(MediaServerTest, ExternalFilesOnlyAsHandedOutAndNeverFromTheSettingsFolder) {
  write(appDir / "films" / "a.mp4", "FILM");
  write(appDir / "films" / "b.mp4", "FILM-B");
  // The files of the settings folder that must stay unserved all hold "SEALING-KEY" in their text,
  // so one search in the loop covers every one of them.
  write(cfgDir / "seal.key", "SEALING-KEY");
  write(cfgDir / "users" / "u1" / "video_materials.db", "SEALING-KEY-DB");
  write(cfgDir / "inspiration-covers" / "p.png", "POSTER");
  write(cfgDir / "inspiration-covers" / "sub" / "q.png", "SEALING-KEY-BELOW");
  fs::create_symlink("../seal.key", cfgDir / "inspiration-covers" / "k.png");
  fs::create_symlink(cfgDir, appDir / "cfg-link");
  fs::create_symlink(cfgDir / "seal.key", appDir / "films" / "key-link.mp4");
  fs::create_symlink(appDir / "films" / "a.mp4", appDir / "films" / "film-link.mp4");
  fs::create_symlink(appDir / "films", appDir / "films-link");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The
  // server has to answer without waiting for one.
  ASSERT_EQ(::mkfifo((appDir / "films" / "pipe.mp4").c_str(), 0644), 0);
  // Second names of the settings folder's own files where the user keeps films: the files
  // themselves are compared, not their names or folders.
  write(cfgDir / "auth.db", "SEALING-KEY-STORE");
  // A hard link is an ordinary file to the system, so refusing symbolic links does not catch it.
  // link() also needs both folders on one file system, or these asserts fail.
  ASSERT_EQ(::link((cfgDir / "seal.key").c_str(), (appDir / "films" / "k.jpg").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "auth.db").c_str(), (appDir / "films" / "auth.mp4").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "users" / "u1" / "video_materials.db").c_str(), (appDir / "films" / "m.mp4").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "seal.key").c_str(), (cfgDir / "inspiration-covers" / "key.png").c_str()), 0);
  struct Case {
    const char* what;
    fs::path path;
    bool handOut;
    int status;
    const char* body;
  };
  // The two refusals differ: a path that leads to a protected file of the settings folder gets
  // 403, while a link as the last part gets 404 wherever it points. Unlike below the projects
  // folder, a linked folder on the way is followed, so films-link/a.mp4 is served.
  const Case cases[] = {
      {"a handed-out film", appDir / "films" / "a.mp4", true, 200, "FILM"},
      {"a film never handed out", appDir / "films" / "b.mp4", false, 404, nullptr},
      {"the sealing key", cfgDir / "seal.key", true, 403, nullptr},
      {"an account's store", cfgDir / "users" / "u1" / "video_materials.db", true, 403, nullptr},
      {"the key through a linked folder", appDir / "cfg-link" / "seal.key", true, 403, nullptr},
      {"the key through a linked file", appDir / "films" / "key-link.mp4", true, 404, nullptr},
      {"a film through a linked file", appDir / "films" / "film-link.mp4", true, 404, nullptr},
      {"a film through a linked folder", appDir / "films-link" / "a.mp4", true, 200, "FILM"},
      {"a cached poster", cfgDir / "inspiration-covers" / "p.png", true, 200, "POSTER"},
      {"a folder below the poster cache", cfgDir / "inspiration-covers" / "sub" / "q.png", true, 403, nullptr},
      {"a link in the poster cache", cfgDir / "inspiration-covers" / "k.png", true, 404, nullptr},
      {"a second name of the sealing key", appDir / "films" / "k.jpg", true, 403, nullptr},
      {"a second name of the sign-in store", appDir / "films" / "auth.mp4", true, 403, nullptr},
      {"a second name of an account's store", appDir / "films" / "m.mp4", true, 403, nullptr},
      {"a second name of the key in the poster cache", cfgDir / "inspiration-covers" / "key.png", true, 403, nullptr},
      {"a FIFO", appDir / "films" / "pipe.mp4", true, 404, nullptr},
      {"a folder", appDir / "films", true, 404, nullptr},
  };
  for (const Case& c : cases) {
    // ext() hands the path out as it builds the URL. The other branch writes the same kind of URL
    // with the valid token, so the missing hand-out is the one thing left to refuse.
    const std::string url = c.handOut ? ext(c.path)
                                      : "http://" + host + "/" + server->token() + "/_external/" + escapePathSegment(c.path.string());
    auto r = fetch(url);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.body != nullptr) { EXPECT_EQ(r.body, c.body) << c.what; }
    EXPECT_EQ(r.body.find("SEALING-KEY"), std::string::npos) << c.what;
  }
  // Another spelling of a handed-out path is not handed out.
  const std::string twice = (appDir / "films").string() + "//a.mp4";
  EXPECT_EQ(fetch("http://" + host + "/" + server->token() + "/_external/" + escapePathSegment(twice)).status, 404);

  // A poster cache that is itself a link to the settings folder is no poster cache.
  fs::remove_all(cfgDir / "inspiration-covers");
  // The path now leads to the real seal.key. Were the poster cache recognised by its name alone,
  // the key would be served as a poster.
  fs::create_symlink(cfgDir, cfgDir / "inspiration-covers");
  auto r = fetch(ext(cfgDir / "inspiration-covers" / "seal.key"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("SEALING-KEY"), std::string::npos);
}

TEST_F(MediaServerTest, OnlyTheLatestHandedOutPathsAreServed) {
  // Of the paths handed out, the latest few are kept; one handed out again or served counts as
  // new, and the oldest is forgotten first.
  auto s = another([](MediaServerOptions& o) { o.maxHandedOut = 3; });
  std::vector<fs::path> f;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"}) f.push_back(write(appDir / "films" / name, name));
  // The URL is put together by hand because externalFileURL would hand the path out again and so
  // change the order under test.
  const auto url = [&](const fs::path& p) {
    return "http://127.0.0.1:" + std::to_string(s->port()) + "/" + s->token() + "/_external/" + escapePathSegment(p.string());
  };
  // Asking is not neutral: a request that is served makes its path the newest, so the order of the
  // checks below is part of the test.
  const auto served = [&](std::size_t i) { return fetch(url(f[i])).status == 200; };
  for (std::size_t i = 0; i < 3; ++i) s->externalFileURL(f[i].string());
  EXPECT_TRUE(served(0));  // a is now the latest: b is the oldest
  s->externalFileURL(f[3].string());
  EXPECT_FALSE(served(1));
  // From oldest to newest the list was c, a, d; serving c makes it a, d, c.
  EXPECT_TRUE(served(2));
  s->externalFileURL(f[0].string());  // handed out again: the latest
  // Handing out a again gave d, c, a. Adding e exceeds the limit of three and drops d, which
  // leaves c, a, e.
  s->externalFileURL(f[4].string());
  EXPECT_FALSE(served(3));
  EXPECT_TRUE(served(0));
  EXPECT_TRUE(served(2));
  EXPECT_TRUE(served(4));
  // One forgotten is served again once it is handed out again.
  EXPECT_EQ(fetch(s->externalFileURL(f[1].string())).body, "b.mp4");
}

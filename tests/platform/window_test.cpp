// The real window shell under Xvfb: test pages call test operations through the bridge, receive
// events, try to escape the app origin, play a film and open the file chooser. Each test runs one
// window; the page reports what it saw and quits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sync.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "platform/window.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pages are read from the source tree at run time, so a changed page needs no rebuild.
const fs::path kPages = fs::path(QUIMBREL_SOURCE_DIR) / "tests/platform/pages";
const fs::path kScreenshots = QUIMBREL_SCREENSHOTS;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty means the variable was not set, which differs from set to an empty text.
  std::optional<std::string> old_;
};

// Holds the operations a page can call, the window they act on and what the page reported. run
// blocks the test's thread in the window shell while operations run on other threads. Those go
// through runOnMainThread for GTK, and use the mutex or atomics for results shared between
// threads.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp = fs::temp_directory_path() / ("quimbrel-window-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    registerTestOperations();
  }
  void TearDown() override {
    // The server is stopped first, since its thread sits in the listen call and the join would
    // otherwise not return. The folder goes last because the server serves from it.
    if (server) server->stop();
    if (serverThread.joinable()) serverThread.join();
    fs::remove_all(tmp);
  }

  void registerTestOperations() {
    reg.add("Report", [this](const json& r) {
      std::lock_guard<std::mutex> lk(mu);
      report = r;
    });
    // True when the startup hook has already run, exactly once, by the time the page's call
    // arrives.
    reg.add("StartupSeen", [this] { return startupCalls.load() == 1; });
    // The five parameters cover text, number, boolean, null and object, and give the count named
    // in the expected message for a wrong number of arguments.
    reg.add("Echo", [](const std::string& s, int n, bool b, const json& nul, const json& obj) {
      return json::array({s, n, b, nul, obj});
    });
    reg.add("Fail", []() -> Status { return Status(Error("读取失败: no such file")); });
    reg.add("OffMainThread", [] { return !onMainThread(); });
    // Shows that two calls run at once: the first waits until the second raises the count to 2. If
    // calls ran one after the other, the first would give up after 20 seconds and return false.
    reg.add("Barrier", [this] {
      std::unique_lock<std::mutex> lk(mu);
      ++barrier;
      cv.notify_all();
      return cv.wait_for(lk, 20s, [this] { return barrier >= 2; });
    });
    reg.add("EmitMany", [this](int n) {
      for (int i = 0; i < n; ++i) wctx->events->emit("tick", json{{"i", i}});
    });
    reg.add("EmitInOneTurn", [this](int n) {
      // All n events are queued inside one main-thread callback, so the loop cannot deliver some
      // of them in between.
      runOnMainThread([&] {
        for (int i = 0; i < n; ++i) wctx->events->emit("turn", i);
      });
    });
    reg.add("EmitFromThreads", [this](int threads, int n) {
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t) {
        ts.emplace_back([this, t, n] {
          for (int i = 0; i < n; ++i) wctx->events->emit("mt", json{{"t", t}, {"i", i}});
        });
      }
      // Joining here puts all the threads' events into the queue before this operation's answer.
      for (auto& t : ts) t.join();
    });
    // Meant for the foreign frame to try; the counter must stay at 0 whatever the frame itself
    // reports.
    reg.add("Forbidden", [this] { ++forbiddenCalls; });
    reg.add("TryShrink", [this](int w, int h) {
      runOnMainThread([&] { gtk_window_resize(window, w, h); });
    });
    reg.add("WindowFacts", [this] {
      json facts;
      // The lambda fills `facts` by reference, so this relies on runOnMainThread returning after
      // the lambda has run.
      runOnMainThread([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        facts = {{"decorated", static_cast<bool>(gtk_window_get_decorated(window))},
                 {"resizable", static_cast<bool>(gtk_window_get_resizable(window))},
                 {"title", gtk_window_get_title(window)},
                 {"size", {w, h}}};
        GdkRGBA bg;
        webkit_web_view_get_background_color(view, &bg);
        // Channels are fractions from 0 to 1. Adding 0.5 rounds to the nearest value, so a 3 that
        // comes back as 2.9999 is not cut to 2.
        facts["background"] = {static_cast<int>(bg.red * 255 + 0.5), static_cast<int>(bg.green * 255 + 0.5),
                               static_cast<int>(bg.blue * 255 + 0.5), static_cast<int>(bg.alpha * 255 + 0.5)};
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        facts["dark"] = static_cast<bool>(dark);
        facts["compositingPolicy"] =
            static_cast<int>(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)));
      });
      return facts;
    });
    // What the X server shows of the web view at the page's points ({name: [x, y]}), as
    // [r, g, b]; the whole view is kept as a PNG to look at.
    reg.add("ScreenColours", [this](const json& points) {
      json out = json::object();
      runOnMainThread([&] {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
        const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
        // With no picture the answer stays an empty object, and the test then fails on the missing
        // names.
        if (shot == nullptr) return;
        fs::create_directories(kScreenshots);
        gdk_pixbuf_save(shot, (kScreenshots / "window-drawn.png").c_str(), "png", nullptr, nullptr);
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        for (const auto& [name, xy] : points.items()) {
          const int x = xy[0].get<int>(), y = xy[1].get<int>();
          // A point outside the view is left out of the answer, since reading it would run past
          // the pixel data.
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          // Rows may be padded, so the step between them is the stride and not width times
          // channels. With a stride of 16 and 3 channels, point (2, 1) starts at byte 16 + 6 = 22.
          const guchar* p = px + y * stride + x * channels;
          out[name] = json::array({p[0], p[1], p[2]});
        }
        g_object_unref(shot);
      });
      return out;
    });
    // no sound card under Xvfb: the web view's own stand-in devices
    reg.add("MockCaptureDevices", [this] {
      runOnMainThread([&] { webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE); });
    });
    reg.add("ClickLink", [this] {
      runOnMainThread([&] { clickAt(20, 20); });
      return true;
    });
    reg.add("Pick", [this](const std::string& mode) -> Result<json> {
      // The mode is set before the dialog opens, because answerDialog reads it as soon as the
      // chooser is visible.
      pickMode = mode;
      OpenDialogOptions o;
      o.title = "选择视频";
      o.filters = {{"视频文件 (*.mp4)", {"*.mp4"}}};
      // The accepted dialog allows several files and the cancelled one a single file, so both
      // kinds of chooser are run.
      o.multiple = mode == "accept";
      auto r = wctx->dialogs->openFiles(o);
      // A cancelled dialog does not end up here: it gives an empty list, which the page receives
      // as [].
      if (!r) return Error("dialog failed");
      return json(*r);
    });
  }

  // A real button press and release on the web view, as the pointer would send them.
  void clickAt(int x, int y) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    // A click needs both events, in this order.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      // Freeing the event also drops a reference to its window, so the event must be given one of
      // its own.
      ev->button.window = GDK_WINDOW(g_object_ref(gw));
      ev->button.send_event = FALSE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.button = 1;
      // The state describes the moment before the event: on release the button was still down, on
      // press it was not.
      ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  }

  // Answers the file chooser once it is on screen.
  static gboolean answerDialog(gpointer p) {
    // Runs every 100 ms as a main-loop timer, also while a dialog is open, and keeps itself going
    // on all paths so that a second dialog is answered too.
    auto* self = static_cast<WindowTest*>(p);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* chooser = nullptr;
    for (GList* it = tops; it; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        chooser = GTK_WIDGET(it->data);
      }
    }
    // The list belongs to the caller, but the windows in it do not, so just the list is freed.
    g_list_free(tops);
    // A dialog stays listed until its run returns; answer each one once.
    if (!chooser || g_object_get_data(G_OBJECT(chooser), "answered")) return G_SOURCE_CONTINUE;
    if (self->pickMode == "accept") {
      // The chooser selects asynchronously, once it has read the folder.
      gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      const bool ready = current && self->pickFile == current;
      g_free(current);
      if (!ready) {
        // Asks for the file and leaves; a later tick compares the selection again and answers once
        // it has become the wanted file.
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), self->pickFile.c_str());
        return G_SOURCE_CONTINUE;
      }
    }
    // Marked before the response is sent, so a tick that comes while the dialog is still closing
    // does not answer it twice.
    g_object_set_data(G_OBJECT(chooser), "answered", GINT_TO_POINTER(1));
    self->dialogTitles.push_back(gtk_window_get_title(GTK_WINDOW(chooser)));
    gtk_dialog_response(GTK_DIALOG(chooser), self->pickMode == "accept" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
  }

  // Runs the window on `page` until the page quits (or a watchdog closes it).
  json run(const std::string& page) {
    WindowHooks hooks;
    hooks.onStartup = [this](std::shared_ptr<WindowContext> c) {
      // The test keeps a share of the context, which the operations need for events, dialogs and
      // cancellation.
      wctx = std::move(c);
      ++startupCalls;
    };
    hooks.onShutdown = [this] {
      ++shutdownCalls;
      if (atShutdown) atShutdown();
    };
    WindowShellOptions opts;
    opts.pageDir = kPages.string();
    // The test does not make this folder itself; the bridge test later checks that it has mode
    // 0700.
    opts.dataDir = (tmp / "webdata").string();
    opts.startPath = page;
    opts.callGrace = callGrace;
    // Addresses meant for the outside are recorded here, so the tests open no browser.
    opts.openExternal = [this](const std::string& uri) {
      std::lock_guard<std::mutex> lk(mu);
      opened.push_back(uri);
    };
    opts.onShown = [this](void* w, void* v) {
      window = GTK_WINDOW(w);
      view = WEBKIT_WEB_VIEW(v);
      // A page that never reports must not hang the suite.
      watchdog = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
        auto* self = static_cast<WindowTest*>(p);
        // Returning G_SOURCE_REMOVE ends this timer, so the id is cleared to keep run from
        // removing it a second time.
        self->watchdog = 0;
        // Destroying the window ends the shell's run. The report then stays null unless the page
        // had sent one, and the test says so.
        gtk_widget_destroy(GTK_WIDGET(self->window));
        return G_SOURCE_REMOVE;
      }, this);
      dialogPoll = g_timeout_add(100, &WindowTest::answerDialog, this);
    };
    // Blocks until the window is gone; the timers added in onShown work inside this call.
    const Status st = runWindowShell(reg, hooks, opts);
    g_source_remove(dialogPoll);
    if (watchdog) g_source_remove(watchdog);
    EXPECT_TRUE(st.ok()) << st.error().message();
    // A call that outlived its grace may still be running on another thread, so the report is read
    // under the lock.
    std::lock_guard<std::mutex> lk(mu);
    return report;
  }

  // A loopback site for the pages to reach: films and pages of another origin.
  int serve() {
    fs::create_directories(tmp / "site");
    server = std::make_unique<httplib::Server>();
    EXPECT_TRUE(server->set_mount_point("/", (tmp / "site").string()));
    // The logger runs on the server's threads, hence the lock. The recorded paths let a test prove
    // that nothing was fetched.
    server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lk(mu);
      siteRequests.push_back(req.path);
    });
    for (const char* f : {"frame.html", "away.html", "popup.html"}) {
      EXPECT_TRUE(writeFile(placeOf(tmp / "site" / f), "<p>elsewhere</p>", 0644).ok());
    }
    // Binding comes first so that the port is known before any page starts; listening blocks and
    // gets its own thread.
    const int port = server->bind_to_any_port("127.0.0.1");
    serverThread = std::thread([this] { server->listen_after_bind(); });
    return port;
  }

  OperationRegistry reg;
  OperationRegistry* regp = &reg;
  std::function<void()> atShutdown;
  // How long the shell waits for running calls when the window ends. A test that wants a shorter
  // wait sets it before run.
  std::chrono::milliseconds callGrace = 5s;
  fs::path tmp;
  std::shared_ptr<WindowContext> wctx;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  guint watchdog = 0, dialogPoll = 0;
  std::atomic<int> startupCalls{0}, shutdownCalls{0}, forbiddenCalls{0};
  // Guards report, barrier, opened and siteRequests, which operations and callbacks may touch from
  // other threads.
  std::mutex mu;
  std::condition_variable cv;
  int barrier = 0;
  json report;
  std::vector<std::string> opened, siteRequests, dialogTitles;
  std::string pickMode, pickFile;
  std::unique_ptr<httplib::Server> server;
  std::thread serverThread;
};

TEST_F(WindowTest, CallsRepliesAndEventsThroughTheBridge) {
  json r = run("bridge.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["injected"], "object");
  EXPECT_EQ(r["origin"], "quimbrel://app");
  EXPECT_EQ(r["startupFirst"], true);
  EXPECT_EQ(r["echo"], json::parse(R"(["text",3,true,null,{"k":[1,"二"]}])"));
  EXPECT_EQ(r["failMessage"], "读取失败: no such file");
  EXPECT_NE(r["unknownMessage"].get<std::string>().find("NoSuchOperation"), std::string::npos);
  EXPECT_EQ(r["wrongCount"], "received 6 arguments to method 'Echo', expected 5");
  EXPECT_EQ(r["offMain"], true);
  EXPECT_EQ(r["concurrent"], json::array({true, true}));

  // Events sent before an operation returns reach the page before its answer, in order.
  std::vector<int> want(300);
  // Comparing with 0 to 299 in sequence catches a lost, doubled or swapped event alike.
  for (int i = 0; i < 300; ++i) want[i] = i;
  EXPECT_EQ(r["ticksAtReply"], json(want));
  // Events of one main-loop turn arrive as one batch.
  EXPECT_EQ(r["oneTurnBatches"], json::array({50}));
  // Four threads send 100 events each. Order is demanded within a thread, while the mix between
  // threads is left open.
  ASSERT_EQ(r["perThread"].size(), 4u);
  std::vector<int> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = i;
  for (const auto& [t, seq] : r["perThread"].items()) EXPECT_EQ(seq, json(hundred)) << "thread " << t;

  EXPECT_EQ(r["emitAnswer"]["ok"], true);
  EXPECT_EQ(r["pagePing"], json::parse(R"(["page-ping",[{"x":1},"two"]])"));
  EXPECT_EQ(r["isMaximised"], json::parse(R"({"ok":true,"value":false})"));
  EXPECT_EQ(r["badEdge"]["ok"], false);
  EXPECT_EQ(r["size"], json::array({kWindowWidth, kWindowHeight}));
  EXPECT_EQ(r["title"], "bridge");

  EXPECT_EQ(startupCalls, 1);
  EXPECT_EQ(shutdownCalls, 1);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "webdata").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowTest, FramelessDarkWindowKeepsItsMinimumSize) {
  json r = run("window.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["initial"], json::array({kWindowWidth, kWindowHeight}));
  // The page asked for less than the minimum, and the window stops at the minimum instead of
  // taking the requested size.
  EXPECT_EQ(r["afterShrink"], json::array({kWindowMinWidth, kWindowMinHeight}));
  json& n = r["native"];
  EXPECT_EQ(n["decorated"], false);
  EXPECT_EQ(n["resizable"], true);
  EXPECT_EQ(n["title"], kWindowTitle);
  EXPECT_EQ(n["size"], json::array({kWindowMinWidth, kWindowMinHeight}));
  EXPECT_EQ(n["background"], json::array({3, 4, 5, 255}));
  EXPECT_EQ(n["dark"], true);
}

// Xvfb has only Mesa's software renderer: the shell finds it and draws without accelerated
// compositing; forced either way, the switch decides. With the GPU side the web view keeps its own
// default.
TEST_F(WindowTest, CompositingOnlyWhereTheGlRendererIsAGpu) {
  const int never = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  // The web view's own default depends on the display and, with the DMA-BUF renderer off as here,
  // may already be "never": the GPU side must leave it as it is (bench_window_memory measures it).
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A new settings object shows the default for this display, so the hardware case compares with
  // what is found here and not with a fixed policy. GTK has to be initialised before it is made.
  WebKitSettings* fresh = webkit_settings_new();
  const int byDefault = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  const struct {
    const char* forced;
    int policy;
  } cases[] = {{nullptr, never}, {"software", never}, {"hardware", byDefault}};
  for (const auto& c : cases) {
    // A null value removes the variable, so the first case leaves the choice to the shell. The
    // object lives until the end of the loop body and so covers the whole run.
    ScopedEnv env("QUIMBREL_TEST_GL", c.forced);
    // The window runs three times in this test; without the reset, a page that failed to report
    // would pass with the report of the run before.
    report = json();
    json r = run("window.html");
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    EXPECT_EQ(r["native"]["compositingPolicy"], c.policy) << (c.forced ? c.forced : "as found");
  }
}

// Without compositing every part of the page still reaches the screen, layer styles included.
TEST_F(WindowTest, ThePageIsDrawnWithoutCompositing) {
  json r = run("drawn.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["native"]["compositingPolicy"], WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const std::map<std::string, std::array<int, 3>> want = {
      {"tl", {0xe0, 0x10, 0x10}}, {"tr", {0x10, 0xc0, 0x10}}, {"bl", {0x10, 0x20, 0xe0}}, {"br", {0xf0, 0xc0, 0x00}}};
  for (const auto& [name, rgb] : want) {
    ASSERT_TRUE(r["seen"].contains(name)) << r;
    // Each channel may be off by up to 24, so 0xe0, which is 224, accepts 200 to 248.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r["seen"][name][k].get<int>(), rgb[k], 24) << name << ": " << r["seen"];
  }
}

TEST_F(WindowTest, OtherOriginsCannotCallAndNavigationStaysInTheApp) {
  const int port = serve();
  ASSERT_GT(port, 0);
  // The port is chosen at run time, so the page learns it from its query string.
  json r = run("security.html?port=" + std::to_string(port));
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  json& f = r["frame"];
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(f["parentBridge"], "blocked");
  EXPECT_EQ(f["injected"], "undefined");
  // If the frame can see the message handler, calls with and without a token must both be refused.
  // If it sees none, there is no error to compare.
  if (f["handler"] == true) {
    EXPECT_EQ(f["error"], "bridge: refused") << f;
    EXPECT_EQ(f["noTokenError"], "bridge: refused") << f;
  }
  EXPECT_EQ(forbiddenCalls, 0);
  // rfind from position 0 is a prefix test, because the address goes on with the query holding the
  // port.
  EXPECT_EQ(r["stillHere"].get<std::string>().rfind("quimbrel://app/security.html", 0), 0u) << r;
  std::lock_guard<std::mutex> lk(mu);
  // An empty list shows that neither a frame nor a navigation got as far as the other server. The
  // message is built only on failure, when there is a first element.
  EXPECT_TRUE(siteRequests.empty()) << siteRequests.front();
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/help"});
}

TEST_F(WindowTest, PlaysAFilmFromALoopbackServer) {
  const int port = serve();
  ASSERT_GT(port, 0);
  ProcessOptions ff;
  // Makes a two-second clip, 160 by 120 with a tone, so the test needs ffmpeg with libx264 on the
  // machine. The page's reported width is compared with the 160 given here.
  ff.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
             "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
             "-c:a", "aac", "-shortest", "-movflags", "+faststart", (tmp / "site" / "clip.mp4").string()};
  ff.timeout = 60s;
  const auto made = runProcess(ff);
  ASSERT_TRUE(made.ok()) << made.describe() << made.err;
  json r = run("media.html?port=" + std::to_string(port));
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["playing"], true) << r;
  EXPECT_EQ(r["width"], 160) << r;
}

TEST_F(WindowTest, TheAppPageMayUseTheMicrophoneButNoCamera) {
  json r = run("microphone.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["hasApi"], true) << r;
  EXPECT_EQ(r["audio"], json::parse(R"({"granted":["audio"]})")) << r;
  EXPECT_EQ(r["camera"], json::parse(R"({"refused":"NotAllowedError"})")) << r;
  // A request for both devices is refused as a whole; the microphone is not granted on its own.
  EXPECT_EQ(r["both"], json::parse(R"({"refused":"NotAllowedError"})")) << r;
}

TEST_F(WindowTest, FileChooserRunsOnTheMainThreadForAWorkerCall) {
  // The upper-case ending checks that the "*.mp4" filter ignores case in the real chooser, and the
  // space that the path comes back unchanged.
  pickFile = (tmp / "film one.MP4").string();
  ASSERT_TRUE(writeFile(placeOf(pickFile), "x", 0644).ok());
  json r = run("dialog.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  EXPECT_EQ(r["accepted"], json::array({pickFile}));
  EXPECT_EQ(r["cancelled"], json::array());
  // Two titles mean that two dialogs appeared and each was answered once.
  EXPECT_EQ(dialogTitles, (std::vector<std::string>{"选择视频", "选择视频"}));
}

}  // namespace

// The window's end cancels the jobs' context: a tool that a call started ends with the window and
// the call returns before the shut-down hook. A call that does not end is given its grace, then
// left running (the program's end does not wait for it).
TEST_F(WindowTest, TheEndCancelsJobsAndGivesRunningCallsAGrace) {
  std::mutex m;
  std::condition_variable started;
  pid_t child = 0;
  std::optional<ProcessEnd> childEnd;
  reg.add("RunChild", [&] {
    ProcessOptions o;
    // $$ is the shell's process id, and exec keeps that id for sleep, so the printed number is
    // that of the tool that must end.
    o.argv = {"sh", "-c", "echo $$; exec sleep 600"};
    // This context ties the child to the window: its cancellation is what stops the ten-minute
    // sleep.
    o.ctx = wctx->ctx;
    o.onStdoutLine = [&](std::string_view line) {
      std::lock_guard<std::mutex> lk(m);
      child = std::stoi(std::string(line));
      started.notify_all();
    };
    const ProcessEnd end = runProcess(o).end;
    // The lock is taken after the process has ended, since the line callback needs the same mutex
    // while it runs.
    std::lock_guard<std::mutex> lk(m);
    childEnd = end;
  });
  reg.add("ChildStarted", [&] {
    std::unique_lock<std::mutex> lk(m);
    // The page thus gets the id once the child is really running, or 0 after 20 seconds, which the
    // test rejects.
    started.wait_for(lk, 20s, [&] { return child != 0; });
    return static_cast<int>(child);
  });
  // Blocks for good on a gate that is never destroyed: the thread may outlive the test.
  static auto* never = new Semaphore(0);
  reg.add("NeverEnds", [] { never->acquire(); });
  std::optional<ProcessEnd> endAtShutdown;
  atShutdown = [&] {
    std::lock_guard<std::mutex> lk(m);
    // The copy is taken inside the shut-down hook. A look at childEnd after run could not show
    // that the call had returned before the hook.
    endAtShutdown = childEnd;
  };
  // NeverEnds uses up this grace in full, so a short one keeps the test quick.
  callGrace = 300ms;
  json r = run("ending.html");
  ASSERT_FALSE(r.is_null()) << "the page did not report";
  ASSERT_GT(r["pid"].get<int>(), 0);
  EXPECT_EQ(endAtShutdown, ProcessEnd::Cancelled);
  // Signal 0 sends nothing and just asks whether the process exists, so a non-zero result means it
  // is gone.
  EXPECT_NE(::kill(r["pid"].get<int>(), 0), 0) << "the tool outlived the window";
  EXPECT_EQ(shutdownCalls, 1);
}

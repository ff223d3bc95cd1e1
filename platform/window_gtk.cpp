// The window shell on GTK 3 and WebKitGTK: a frameless window whose web view shows the embedded
// page on quimbrel://app/, answers the page's calls through a script message handler with reply
// and delivers native events to the page once per main-loop turn.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/thread_start.h"
#include "platform/bridge_protocol.h"
#include "platform/gl_renderer.h"
#include "platform/gtk_dialogs.h"
#include "platform/main_thread.h"
#include "platform/page_files.h"
#include "platform/page_queue.h"
#include "platform/single_window.h"
#include "platform/web_view_settings.h"
#include "platform/window.h"

#ifdef QUIMBREL_UBSAN_SUPPRESSIONS
// The sanitizing build: the window's program reads the suppressions for the check that cannot
// hold across JavaScriptCore (the file says why), however it is started. UBSAN_OPTIONS still adds
// to or overrides these.
extern "C" const char* __ubsan_default_options() { return "suppressions=" QUIMBREL_UBSAN_SUPPRESSIONS; }
#endif

namespace q {

namespace fs = std::filesystem;

// A relative or empty XDG_DATA_HOME is ignored, as the base directory rules ask: "/data" gives
// /data/QuimbrelData, while "data" falls through to the home folder. An unset or empty HOME falls
// back to what GLib finds for the user.
fs::path quimbrelDataRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "QuimbrelData";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".local" / "share" / "QuimbrelData";
}

fs::path webViewDataDir() { return quimbrelDataRoot() / "WebView"; }

namespace {

constexpr std::string_view kAppPrefix = "quimbrel://app/";

bool isAppUri(std::string_view uri) { return uri.substr(0, kAppPrefix.size()) == kAppPrefix; }

// These are the schemes that may leave the app. Another one, such as file:, ends as a refused
// navigation in onDecidePolicy.
bool isExternalLink(std::string_view uri) {
  return uri.substr(0, 7) == "http://" || uri.substr(0, 8) == "https://" || uri.substr(0, 7) == "mailto:";
}

// The calls running on their threads, so that the end can give them their grace.
class CallsInFlight {
 public:
  // Call this before the thread starts, not from within it: otherwise waitIdle could see zero
  // while a call is about to run.
  void begin() {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  // Pairs with one begin(), either from the call's own thread or from onScriptMessage when that
  // thread could not start. A second end() for the same call would let waitIdle return too early.
  void end() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // True when none is left running within `d`.
  bool waitIdle(std::chrono::milliseconds d) {
    // The condition is tested before sleeping, so with nothing running this returns at once, and a
    // spurious wake-up does not count as idle.
    std::unique_lock<std::mutex> lk(mu_);
    return idle_.wait_for(lk, d, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

// The state of one run, handed as a plain pointer to the GTK and WebKit callbacks and used on the
// main thread. The call threads do not get the Shell itself: they copy the shared pointers to the
// queue and the counter, which therefore outlive it if need be. The window and view pointers are
// null once the window is destroyed.
struct Shell {
  const OperationRegistry* registry = nullptr;
  WindowShellOptions opts;
  bool selfTest = false;
  std::string token;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageQueue> queue;
  std::shared_ptr<CallsInFlight> calls = std::make_shared<CallsInFlight>();
  bool closing = false;
  int presentFd = -1;
  guint presentSource = 0;
};

void logWindow(const std::string& msg) { logLine("Window", msg); }

// Brings the window forward whenever `fd` has requests; replaces the watch of an earlier one.
void watchPresentRequests(Shell* sh, int fd) {
  // The old source goes first, so that two watches never stand side by side. A negative descriptor
  // just ends the watching, and a later call can start it again.
  if (sh->presentSource != 0) g_source_remove(sh->presentSource);
  sh->presentSource = 0;
  sh->presentFd = fd;
  if (fd < 0) return;
  sh->presentSource = g_unix_fd_add(fd, G_IO_IN, [](gint rfd, GIOCondition, gpointer p) -> gboolean {
    auto* s = static_cast<Shell*>(p);
    // Draining comes first in the condition, even when the window is gone: the watch fires as long
    // as bytes are left, so unread ones would wake the loop again and again. Several requests read
    // together bring the window forward once.
    if (takePresentRequests(rfd) && s->window) {
      logWindow("another start asked for the window: bringing it forward");
      gtk_window_deiconify(GTK_WINDOW(s->window));
      gtk_window_present(GTK_WINDOW(s->window));
    }
    return G_SOURCE_CONTINUE;
  }, sh);
}

// ---- page files on quimbrel://app/ ----

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<PageFile> file;
  if (isAppUri(uri)) file = findPageFile(uri.substr(kAppPrefix.size()), sh->opts.pageDir);
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s",
                              static_cast<int>(uri.size()), uri.data());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // Taken before the body is moved away on the next line, since a moved-from string has no
  // dependable size.
  const gsize size = file->body.size();
  // The body is served without a copy: it moves into a heap string that GBytes deletes with its
  // last reference. The stream keeps such a reference, so the data stays valid while WebKit reads
  // on after this handler has returned.
  auto* owned = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, file->contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- navigation ----

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  // FALSE leaves the decision to WebKit, here for responses. The paths below decide themselves and
  // return TRUE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // A new-window action is not let through even for an app address. about:srcdoc is the address of
  // a frame whose content stands in its srcdoc attribute, so such frames keep working.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (isAppUri(uri) || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view itself never follows the address from here on, whether or not the system browser gets
  // it.
  webkit_policy_decision_ignore(decision);
  // Only a link the user followed goes to the system browser; scripted navigation is just refused.
  if (isExternalLink(uri) && webkit_navigation_action_is_user_gesture(action)) {
    logWindow("opening in the system browser: " + uri);
    if (sh->opts.openExternal) {
      sh->opts.openExternal(uri);
    } else if (auto st = spawnDetached({"xdg-open", uri}); !st.ok()) {
      logWindow("cannot open " + uri + ": " + st.error().message());
    }
  } else {
    logWindow("refused navigation to " + uri);
  }
  return TRUE;
}

// No view means no window: this also covers a window request that gets past the policy handler.
GtkWidget* onCreateWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The app page may record from the microphone; cameras, screens, other origins and every other
// kind of permission are refused.
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* page = webkit_web_view_get_uri(view);
    // Each test must hold, so a request for microphone and camera together is denied as a whole
    // rather than cut down to sound. The address tested is that of the top page.
    allow = page != nullptr && isAppUri(page) && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    logWindow("refused a permission request");
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// ---- window controls ----

GdkWindowEdge edgeOf(const std::string& e, bool& ok) {
  ok = true;
  if (e == "n") return GDK_WINDOW_EDGE_NORTH;
  if (e == "s") return GDK_WINDOW_EDGE_SOUTH;
  if (e == "e") return GDK_WINDOW_EDGE_EAST;
  if (e == "w") return GDK_WINDOW_EDGE_WEST;
  if (e == "ne") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (e == "nw") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (e == "se") return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (e == "sw") return GDK_WINDOW_EDGE_SOUTH_WEST;
  // The edge returned here only fills the return value; callers must look at `ok` before using it,
  // as windowCommand does.
  ok = false;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The page asks while its button is still down; the window manager takes the drag from there.
void beginDrag(Shell* sh, bool resize, GdkWindowEdge edge) {
  // The drag needs the pointer's position on the screen, which the page's message does not carry,
  // so it is asked from the seat. Button 1 is taken as the one held down, and `edge` counts only
  // for a resize. Without a pointer nothing starts, and the page still gets an ok answer.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(sh->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GtkWindow* win = GTK_WINDOW(sh->window);
  if (resize) {
    gtk_window_begin_resize_drag(win, edge, 1, x, y, GDK_CURRENT_TIME);
  } else {
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  }
}

// Destroyed rather than asked to close: a modal dialog's grab would swallow the close request.
void requestClose(Shell* sh) {
  // May be called repeatedly: the destroy handler clears the pointer, so a second signal or a quit
  // after the close does nothing.
  if (!sh->window) return;
  // Set before the destroy, so that a web process ending along with the window is not taken for a
  // crash and reloaded.
  sh->closing = true;
  gtk_widget_destroy(sh->window);
}

// Runs on the main thread and answers with the envelope the page expects, {"ok":true,"value":...}
// or an error. Only isMaximised has a value to give; the others report that the request was made,
// not that the window manager has carried it out.
json windowCommand(Shell* sh, const std::string& cmd, const json& arg) {
  GtkWindow* win = GTK_WINDOW(sh->window);
  if (cmd == "minimise") {
    gtk_window_iconify(win);
  } else if (cmd == "toggleMaximise") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (cmd == "isMaximised") {
    return json{{"ok", true}, {"value", static_cast<bool>(gtk_window_is_maximized(win))}};
  } else if (cmd == "quit") {
    // After the answer has gone out, so the page's promise settles.
    g_idle_add([](gpointer p) -> gboolean {
      requestClose(static_cast<Shell*>(p));
      return G_SOURCE_REMOVE;
    }, sh);
  } else if (cmd == "startMove") {
    beginDrag(sh, false, GDK_WINDOW_EDGE_SOUTH_EAST);
  } else if (cmd == "startResize") {
    bool ok = false;
    // An argument that is not a string becomes "", which edgeOf does not know, so it ends in the
    // error answer instead of an exception from get.
    const GdkWindowEdge edge = edgeOf(arg.is_string() ? arg.get<std::string>() : "", ok);
    if (!ok) return errorEnvelope("unknown window edge");
    beginDrag(sh, true, edge);
  } else {
    return errorEnvelope("unknown window command: " + cmd);
  }
  return json{{"ok", true}, {"value", nullptr}};
}

// ---- the bridge ----

void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& envelopeText) {
  // The envelope travels as one JavaScript string holding JSON text. JavaScriptCore values belong
  // to the main thread here, which is why a call's thread posts its answer through the queue
  // instead of calling this directly.
  JSCValue* v = jsc_value_new_string(ctx, envelopeText.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

bool pageIsApp(Shell* sh) {
  const char* uri = webkit_web_view_get_uri(sh->view);
  return uri && isAppUri(uri);
}

// Takes one message of the page: "t" is the token, "k" the kind, "n" a name, "a" the arguments and
// "c" a window command. The message is decoded, then its sender is checked, and only then does the
// kind choose the work. TRUE tells WebKit that the reply is handled here, also for a call whose
// answer comes later.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  std::optional<json> msg;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    std::string_view text = raw ? raw : "";
    // Too deep to decode: the page's call fails with the reason (no sender can be checked).
    if (auto deep = jsonTooDeep(text)) {
      g_free(raw);
      webkit_script_message_reply_return_error_message(reply, ("bridge: " + *deep).c_str());
      return TRUE;
    }
    // Parsed before the buffer is freed, because `text` is only a view into it.
    msg = parseJson(text);
    g_free(raw);
  }
  // A message that was not a string or did not parse arrives here empty and is refused too. Token
  // and page address must both match; the emptiness and object tests come first because the later
  // ones read from the message.
  if (!msg || !msg->is_object() || !sameToken(jsonString(*msg, "t"), sh->token) || !pageIsApp(sh)) {
    logWindow("refused a bridge message that did not come from the app page");
    webkit_script_message_reply_return_error_message(reply, "bridge: refused");
    return TRUE;
  }
  const std::string kind = jsonString(*msg, "k");
  const json args = msg->contains("a") ? (*msg)["a"] : json(nullptr);
  if (kind == "call") {
    const std::string name = jsonString(*msg, "n");
    // Reply and context must outlive this handler, since the answer is sent in a later turn of the
    // main loop. Each reference is dropped once: in the posted answer, or below when the thread
    // did not start.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    // Every call runs on a thread of its own; its answer goes back through the main loop.
    sh->calls->begin();
    Status started = startThread("bridge call", [registry = sh->registry, queue = sh->queue, calls = sh->calls, name,
                                                 args = args.is_array() ? args : json::array(), reply, ctx] {
      std::string text = dumpJson(envelopeOf(registry->call(name, args)));
      // The count covers the operation, not the delivery of its answer. At the end the main thread
      // waits in waitIdle with its loop stopped, so waiting for delivery there could only run into
      // the time limit.
      calls->end();
      queue->postReply([reply, ctx, text = std::move(text)] {
        answer(reply, ctx, text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    // The thread's body did not run, so its share is undone here: the count, the answer and both
    // references. Without this the page's promise would stay open and the end would wait out the
    // full grace.
    if (!started.ok()) {
      sh->calls->end();
      answer(reply, ctx, dumpJson(errorEnvelope("cannot start the call: " + started.error().message())));
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    }
    return TRUE;
  }
  if (kind == "emit") {
    // Arguments that are not a list are replaced by an empty one, so {"a":5} is emitted with [].
    // The answer only confirms that the event was taken.
    sh->queue->emitPageEvent(jsonString(*msg, "n"), args.is_array() ? args : json::array());
    answer(reply, ctx, R"({"ok":true,"value":null})");
    return TRUE;
  }
  if (kind == "win") {
    answer(reply, ctx, dumpJson(windowCommand(sh, jsonString(*msg, "c"), args)));
    return TRUE;
  }
  answer(reply, ctx, dumpJson(errorEnvelope("bridge: unknown message")));
  return TRUE;
}

void sendEvents(Shell* sh, json&& batch) {
  // A batch may still come after the window is destroyed; it is dropped, as there is no page left
  // to get it.
  if (!sh->view) return;
  const std::string script = deliveryScript(batch);
  // Nothing waits for a result, so a script error in the page is not reported back here. The
  // address given is the name under which the script shows up in the page's error messages.
  webkit_web_view_evaluate_javascript(sh->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      "quimbrel://app/__bridge", nullptr, nullptr, nullptr);
}

// ---- self-test of a real start (QUIMBREL_WINDOW_SELFTEST=1): report what the page shows, quit ----

// The page mounts its shell after the load has finished, later still on a busy machine.
constexpr const char* kSelfTestScript = R"JS(
const deadline = Date.now() + 20000;
while (!document.querySelector('[data-app-shell]') && Date.now() < deadline)
  await new Promise((resolve) => setTimeout(resolve, 50));
const answer = JSON.parse(await window.__quimbrelNative.call('GetDebugMode', []));
return JSON.stringify({
  title: document.title,
  shell: !!document.querySelector('[data-app-shell]'),
  call: answer,
  width: window.innerWidth,
  height: window.innerHeight,
});
)JS";

void onSelfTestDone(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (v) {
    char* s = jsc_value_to_string(v);
    logWindow(std::string("self-test ") + (s ? s : ""));
    g_free(s);
    g_object_unref(v);
  } else {
    logWindow(std::string("self-test failed: ") + (err ? err->message : "?"));
    g_clear_error(&err);
  }
  // Closes after a failure as well, so that a self-test run ends either way and the log tells
  // which it was.
  requestClose(sh);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  logWindow(std::string("page ready: ") + (uri ? uri : ""));
  if (!sh->selfTest) return;
  // Cleared before the script starts, so a page reloaded after a web process crash does not begin
  // a second test.
  sh->selfTest = false;
  // The script looks for the shell every 50 ms for up to 20 seconds, then makes its call
  // regardless: a page that never mounts is reported with shell false if the call still works.
  webkit_web_view_call_async_javascript_function(view, kSelfTestScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 onSelfTestDone, sh);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  logWindow(std::string("page load failed: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  // FALSE lets WebKit go on with its own error page.
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  // While the window is closing, the end of the web process is expected and there is nothing to
  // reload.
  if (sh->closing) return;
  logWindow(reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed; reloading the page"
                                                 : "web process ended; reloading the page");
  webkit_web_view_reload(view);
}

// The window gets the same colour as the web view's background in runWindowShell, so no lighter
// area shows before the page has painted. Change the two together.
void applyBackground(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(3, 4, 5); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

Status prepareDataDir(const fs::path& dir) {
  if (auto st = makeDirs(dir, 0700); !st.ok()) return st;
  // Ours alone, also when an older run left it wider open.
  if (::chmod(dir.c_str(), 0700) != 0) return Status(Error("cannot protect " + dir.string() + ": " + errnoText(errno)));
  return Status::OK();
}

}  // namespace

Status runWindowShell(const OperationRegistry& registry, const WindowHooks& hooks) {
  return runWindowShell(registry, hooks, WindowShellOptions{});
}

// Builds the window, runs the main loop on the calling thread and returns after the shut-down
// steps. The order is fixed: data folders, web context, view, window, start-up hook, page load,
// loop, then the end in reverse spirit. A failure to open the display or prepare the folders
// returns before a hook has been called.
Status runWindowShell(const OperationRegistry& registry, const WindowHooks& hooks,
                      const WindowShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Status(Error("cannot open the display"));
  // GTK takes the locale from the environment; numbers we write stay in the C form regardless.
  setlocale(LC_NUMERIC, "C");

  auto sh = std::make_unique<Shell>();
  sh->registry = &registry;
  sh->opts = options;
  const char* selfTest = std::getenv("QUIMBREL_WINDOW_SELFTEST");
  sh->selfTest = selfTest && std::string_view(selfTest) == "1";
  sh->token = newBridgeToken();
  // Callbacks keep this plain pointer. It stays good when the ownership moves at the end, because
  // the Shell itself does not change its place on the heap.
  Shell* raw = sh.get();
  sh->queue = PageQueue::create([raw](json&& batch) { sendEvents(raw, std::move(batch)); });

  const fs::path dataDir = options.dataDir.empty() ? webViewDataDir() : fs::path(options.dataDir);
  // The default folder lies inside the data root, so the root is prepared and closed to others
  // first. A folder given by the caller leaves the user's root untouched.
  if (options.dataDir.empty()) {
    if (auto st = prepareDataDir(quimbrelDataRoot()); !st.ok()) return st;
  }
  if (auto st = prepareDataDir(dataDir); !st.ok()) return st;

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (dataDir / "data").c_str(), "base-cache-directory", (dataDir / "cache").c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "quimbrel", onSchemeRequest, raw, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Browsers offer the microphone only to pages of a secure origin, and a custom scheme does not
  // count as one unless it is registered.
  webkit_security_manager_register_uri_scheme_as_secure(security, "quimbrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quimbrel");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quimbrel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quimbrel", G_CALLBACK(onScriptMessage), raw);
  // The script carries the token that onScriptMessage checks. It goes into the top frame of app
  // pages only, so a frame inside the page is not given it, and at document start, so the bridge
  // is there before the page's own scripts run.
  const std::string script = bridgeScript(sh->token);
  const char* allow[] = {"quimbrel://app/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);

  sh->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  const GlFindings gl = findGl();
  logWindow("GL renderer " + (gl.renderer.empty() ? std::string("unknown") : gl.renderer) + " (" + gl.source + "): " +
            (gl.software ? "drawing without accelerated compositing" : "accelerated compositing"));
  applyWebViewSettings(webkit_web_view_get_settings(sh->view), gl, options.consoleToStdout);
  const GdkRGBA bg{3 / 255.0, 4 / 255.0, 5 / 255.0, 1.0};
  webkit_web_view_set_background_color(sh->view, &bg);
  g_signal_connect(sh->view, "decide-policy", G_CALLBACK(onDecidePolicy), raw);
  g_signal_connect(sh->view, "create", G_CALLBACK(onCreateWebView), raw);
  g_signal_connect(sh->view, "permission-request", G_CALLBACK(onPermissionRequest), raw);
  g_signal_connect(sh->view, "load-changed", G_CALLBACK(onLoadChanged), raw);
  g_signal_connect(sh->view, "load-failed", G_CALLBACK(onLoadFailed), raw);
  g_signal_connect(sh->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), raw);

  sh->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(sh->window);
  gtk_window_set_title(win, kWindowTitle);
  gtk_window_set_default_size(win, kWindowWidth, kWindowHeight);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, TRUE);
  GdkGeometry geometry{};
  geometry.min_width = kWindowMinWidth;
  geometry.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  applyBackground(sh->window);
  gtk_container_add(GTK_CONTAINER(sh->window), GTK_WIDGET(sh->view));
  // Every way of closing ends here. GTK is about to release both widgets, so the pointers are
  // cleared for the callbacks that may still run, and leaving the main loop lets runWindowShell go
  // on to its shut-down steps.
  g_signal_connect(sh->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* s = static_cast<Shell*>(p);
                     s->closing = true;
                     s->window = nullptr;
                     s->view = nullptr;
                     gtk_main_quit();
                   }),
                   raw);
  gtk_widget_show_all(sh->window);
  setMainLoopOpen(true);

  auto wctx = std::make_shared<WindowContext>();
  wctx->events = sh->queue;
  auto [jobs, cancelJobs] = withCancel(background());
  wctx->ctx = jobs;
  wctx->dialogs = std::make_shared<GtkDialogProvider>(win);
  // Only queues the close, since g_idle_add may be called from another thread while GTK may not. A
  // call that quits the program therefore returns normally before the window goes.
  wctx->quit = [raw] {
    g_idle_add([](gpointer p) -> gboolean {
      requestClose(static_cast<Shell*>(p));
      return G_SOURCE_REMOVE;
    }, raw);
  };
  // A terminal's Ctrl-C or the session's SIGTERM closes the window the normal way, so the
  // shut-down hook still runs.
  guint signalSources[3] = {};
  int i = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib runs this from the main loop, not inside the signal handler, so GTK calls are allowed.
    // The source is kept: a repeated Ctrl-C finds the window gone and does nothing, and the id
    // stays valid for its removal at the end.
    signalSources[i++] = g_unix_signal_add(sig, [](gpointer p) -> gboolean {
      requestClose(static_cast<Shell*>(p));
      return G_SOURCE_CONTINUE;
    }, raw);
  }
  // Another start of the program on the same settings folder asks for this window.
  watchPresentRequests(raw, options.presentRequests);
  guint channelSource = 0;
  if (options.keepPresentChannel) {
    channelSource = g_timeout_add_seconds(2, [](gpointer p) -> gboolean {
      auto* s = static_cast<Shell*>(p);
      const int fd = s->opts.keepPresentChannel();
      // keepRequestChannel opens a new FIFO before it closes the old one, so a replaced channel
      // has a different number and is noticed here. The same number leaves the watch alone.
      if (fd != s->presentFd) watchPresentRequests(s, fd);
      return G_SOURCE_CONTINUE;
    }, raw);
  }
  // Runs before the page is loaded, so the page's first calls meet an application that has had its
  // start-up.
  if (hooks.onStartup) hooks.onStartup(wctx);
  if (options.onShown) options.onShown(sh->window, sh->view);

  const std::string start = std::string(kAppPrefix) + options.startPath;
  webkit_web_view_load_uri(sh->view, start.c_str());
  gtk_main();

  // The window is gone: nothing more reaches the page, waiting dialogs give up.
  setMainLoopOpen(false);
  // These sources hold the Shell pointer and would outlive this run, firing in a later main loop,
  // if they were left in place.
  for (guint id : signalSources) g_source_remove(id);
  if (channelSource != 0) g_source_remove(channelSource);
  if (sh->presentSource != 0) g_source_remove(sh->presentSource);
  sh->presentSource = 0;
  // Comes before the wait for running calls, so what the hook gives up, such as the window's lock,
  // is free without a delay of up to the whole grace, five seconds by default.
  if (hooks.onClosed) hooks.onClosed();
  sh->queue->close();
  // Jobs end with the window; the calls waiting on them get a grace to return, so the shut-down
  // hook comes after their last writes.
  cancelJobs();
  // This blocks the main thread, at most for the grace. When time runs out the shut-down hook
  // still runs, with those calls possibly active beside it.
  if (!sh->calls->waitIdle(options.callGrace)) logWindow("calls still running at the end are left to the exit");
  if (hooks.onShutdown) hooks.onShutdown();
  g_object_unref(content);
  g_object_unref(context);
  // Calls still running and App's quit handle may still reach the shell's state, so it stays
  // until the process ends (or the next run replaces it).
  static std::unique_ptr<Shell> finished;
  // The assignment destroys the Shell of an earlier run in the same process, so at most one
  // finished Shell is kept.
  finished = std::move(sh);
  return Status::OK();
}

}  // namespace q

// The memory benchmark's anchor: a window of the workbench's size with a blank page in a WebKitGTK
// web view under the same settings as the workbench window (the GL decision included), and nothing
// else. Prints "[Anchor] page ready" once the page has loaded and runs until SIGTERM or SIGINT.
//   bench_blank_page <data-folder>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/gl_renderer.h"
#include "platform/web_view_settings.h"
#include "platform/window.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_blank_page <data-folder>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const std::string data = argv[1];
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/data").c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  const q::GlFindings gl = q::findGl();
  std::printf("[Anchor] GL renderer %s (%s): %s\n", gl.renderer.empty() ? "unknown" : gl.renderer.c_str(),
              gl.source.c_str(), gl.software ? "drawing without accelerated compositing" : "accelerated compositing");
  q::applyWebViewSettings(webkit_web_view_get_settings(view), gl, false);
  const GdkRGBA bg{3 / 255.0, 4 / 255.0, 5 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), q::kWindowWidth, q::kWindowHeight);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) std::printf("[Anchor] page ready\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer w) -> gboolean {
      gtk_widget_destroy(GTK_WIDGET(w));
      return G_SOURCE_REMOVE;
    }, window);
  }
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>",
                            "about:blank");
  gtk_main();
  g_object_unref(context);
  return 0;
}

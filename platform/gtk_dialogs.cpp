/*
 * Shows modal GTK file choosers for opening and saving, and turns the user's answer into plain
 * strings. Both methods pass a lambda to runOnMainThread, build the chooser there, run it and copy
 * the chosen names into a local result before destroying the widget. The optional keeps two
 * outcomes apart: nullopt when no dialog could be shown, an empty vector or string when the user
 * chose nothing. File name patterns go through caseInsensitivePattern on their way into the
 * filters.
 */
#include "platform/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>

#include "platform/main_thread.h"

namespace q {

// Each ASCII letter becomes a two-character class and other bytes are copied, so "*.Jpg" gives
// "*.[jJ][pP][gG]".
std::string caseInsensitivePattern(const std::string& pattern) {
  std::string out;
  // The bytes are read as unsigned char because isalpha, tolower and toupper are undefined for
  // negative values.
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> GtkDialogProvider::openFiles(const OpenDialogOptions& opts) {
  std::optional<std::vector<std::string>> result;
  // Capturing by reference works because runOnMainThread returns only once the lambda has finished
  // or can no longer start.
  const bool ran = runOnMainThread([&] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(opts.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                 "取消", GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT,
                                                 nullptr);
    // Leaves `result` unset although the lambda counts as run, so the caller still gets nullopt.
    if (!dlg) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, opts.multiple);
    gtk_file_chooser_set_show_hidden(chooser, opts.showHidden);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : opts.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, caseInsensitivePattern(p).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // The dialog may be destroyed with its parent while it runs; keep it alive until we are done.
    g_object_ref(dlg);
    // Runs a nested main loop until an answer comes, so other main-loop sources go on being served
    // meanwhile. Closing the dialog or destroying it gives a response other than ACCEPT, which
    // ends as an empty list.
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) {
        // GTK hands over both the strings and the list: each name is copied and freed here, the
        // list cells after the loop.
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    result = std::move(paths);
    gtk_widget_destroy(dlg);
    g_object_unref(dlg);
  });
  if (!ran) return std::nullopt;
  return result;
}

std::optional<std::string> GtkDialogProvider::saveFile(const SaveDialogOptions& opts) {
  std::optional<std::string> result;
  const bool ran = runOnMainThread([&] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(opts.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                 "取消", GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT,
                                                 nullptr);
    if (!dlg) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Folder and name are set only when given; otherwise GTK's own defaults stand.
    if (!opts.defaultFolder.empty()) gtk_file_chooser_set_current_folder(chooser, opts.defaultFolder.c_str());
    if (!opts.defaultName.empty()) gtk_file_chooser_set_current_name(chooser, opts.defaultName.c_str());
    for (const auto& f : opts.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, caseInsensitivePattern(p).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    g_object_ref(dlg);
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local file name; the path then stays empty, just as after a
      // cancel.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        path = name;
        g_free(name);
      }
    }
    result = std::move(path);
    gtk_widget_destroy(dlg);
    g_object_unref(dlg);
  });
  if (!ran) return std::nullopt;
  return result;
}

}  // namespace q

// Test-only build of the desktop program: the real run() plus a line-based control channel
// on stdin/stdout through which the GUI tests look at the window and evaluate script in the
// page. One command per line; one JSON answer per line.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/run.hpp"

namespace {

using nlohmann::json;

std::string g_input;

void answer(const json& j) {
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

GtkWindow* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = w;
  }
  g_list_free(all);
  return found;
}

WebKitWebView* view_of(GtkWindow* w) {
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
}

json facts(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  const char* uri = webkit_web_view_get_uri(view_of(w));
  return {{"title", gtk_window_get_title(w)},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
          {"uri", uri ? uri : ""}};
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    answer({{"error", error ? error->message : "no value"}});
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  answer({{"value", text ? json::parse(text, nullptr, false) : json(nullptr)}});
  g_free(text);
  g_object_unref(value);
}

// Waits (polling the loop) until window "main" shows a page that has finished loading.
gboolean wait_page(gpointer) {
  GtkWindow* w = main_window();
  if (w && !webkit_web_view_is_loading(view_of(w)) && webkit_web_view_get_uri(view_of(w))) {
    answer({{"ok", true}});
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The visible dialog window to answer (Save or Print), or nullptr. A question a dialog asks
// on top of itself (replace the existing file?) comes first.
GtkDialog* open_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    if (!found || GTK_IS_MESSAGE_DIALOG(l->data)) found = GTK_DIALOG(l->data);
  }
  g_list_free(all);
  return found;
}

// Waits for a dialog, describes it and answers it ("accept" or "cancel"). "accept TYPE" waits
// for a dialog of that GTK type, such as the question a Save dialog asks before replacing.
void answer_dialog(const std::string& request) {
  auto* wanted = new std::string(request);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        const std::string& choice = *static_cast<std::string*>(data);
        const size_t space = choice.find(' ');
        GtkDialog* dialog = open_dialog();
        if (!dialog || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return G_SOURCE_CONTINUE;
        if (space != std::string::npos &&
            choice.substr(space + 1) != G_OBJECT_TYPE_NAME(dialog)) {
          return G_SOURCE_CONTINUE;
        }
        json about = {{"type", G_OBJECT_TYPE_NAME(dialog)}};
        if (GTK_IS_FILE_CHOOSER(dialog)) {
          GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
          // The chooser loads its folder after it shows; wait until it has.
          char* folder = gtk_file_chooser_get_current_folder(fc);
          if (!folder) return G_SOURCE_CONTINUE;
          char* name = gtk_file_chooser_get_current_name(fc);
          GtkFileFilter* filter = gtk_file_chooser_get_filter(fc);
          const char* filter_name = filter ? gtk_file_filter_get_name(filter) : nullptr;
          about["name"] = name ? name : "";
          about["folder"] = folder ? folder : "";
          about["filter"] = filter_name ? filter_name : "";
          about["modal_to_main"] = gtk_window_get_modal(GTK_WINDOW(dialog)) &&
                                   gtk_window_get_transient_for(GTK_WINDOW(dialog)) == main_window();
          g_free(name);
          g_free(folder);
        }
        const bool accept = choice.starts_with("accept");
        gtk_dialog_response(dialog, accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        answer(about);
        return G_SOURCE_REMOVE;
      },
      wanted, [](gpointer data) { delete static_cast<std::string*>(data); });
}

// Prints the page through a print operation of its web view, as the Print dialog would, but
// to a PDF file at `path` and without the dialog.
void print_to_pdf(WebKitWebView* view, const std::string& path) {
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  webkit_print_operation_set_print_settings(op, settings);
  g_object_unref(settings);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) {
                     answer({{"ok", true}});
                     g_object_unref(o);
                   }),
                   nullptr);
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer) {
                     answer({{"error", e ? e->message : "print failed"}});
                   }),
                   nullptr);
  webkit_print_operation_print(op);
}

void run_command(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "wait-page") {
    g_timeout_add(50, wait_page, nullptr);
    return;
  }
  GtkWindow* w = main_window();
  if (!w) return answer({{"error", "no window"}});
  if (verb == "facts") return answer(facts(w));
  if (verb == "eval") {
    // `rest` is a JSON string holding an async function body.
    const std::string body = json::parse(rest).get<std::string>();
    webkit_web_view_call_async_javascript_function(view_of(w), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_script_done, nullptr);
    return;
  }
  if (verb == "resize" || verb == "move") {
    int a = 0, b = 0;
    std::sscanf(rest.c_str(), "%d %d", &a, &b);
    if (verb == "resize")
      gtk_window_resize(w, a, b);
    else
      gtk_window_move(w, a, b);
    return answer({{"ok", true}});
  }
  if (verb == "dialog") return answer_dialog(rest);
  if (verb == "print-to-pdf") return print_to_pdf(view_of(w), rest);
  if (verb == "hide") {
    gtk_widget_hide(GTK_WIDGET(w));
    return answer({{"ok", true}});
  }
  if (verb == "close") {
    answer({{"ok", true}});
    gtk_window_close(w);
    return;
  }
  if (verb == "snapshot") {
    auto* path = new std::string(rest);
    webkit_web_view_get_snapshot(
        view_of(w), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> file(static_cast<std::string*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!surface) return answer({{"error", "no snapshot"}});
          const auto status = cairo_surface_write_to_png(surface, file->c_str());
          cairo_surface_destroy(surface);
          answer({{"ok", status == CAIRO_STATUS_SUCCESS}});
        },
        path);
    return;
  }
  answer({{"error", "unknown probe command " + verb}});
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return G_SOURCE_REMOVE;
  g_input.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = g_input.find('\n')) != std::string::npos;) {
    const std::string line = g_input.substr(0, end);
    g_input.erase(0, end + 1);
    run_command(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, nullptr);
  return dayfold::run();
}

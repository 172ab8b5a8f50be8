// Window state kept across runs in ".window-state.json" under the per-user configuration
// folder. The last normal (not maximised, not fullscreen) frame is tracked while the window
// lives, captured when it closes and written when the program exits.
#include "../../core/window_state.hpp"

#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "gtk_host.hpp"

namespace dayfold {
namespace {

namespace fs = std::filesystem;

// Keeps one saved entry per window label: loaded in init, applied in window_created, replaced in
// window_closing and written in exiting.
class WindowState final : public Component {
 public:
  std::string_view name() const override { return "window-state"; }

  // A missing or unreadable file leaves states_ empty and init still succeeds; folder_ is kept for
  // exiting to write into.
  Status init(Host& host) override {
    folder_ = fs::path(g_get_user_config_dir()) / std::string(host.context().identifier);
    std::ifstream in(folder_ / std::string(kWindowStateFile), std::ios::binary);
    if (in)
      states_ = parse_window_states(
          std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    return Ok{};
  }

  void window_created(Host& host, Window& window) override {
    auto& w = static_cast<gtk::GtkAppWindow&>(window);
    GtkWindow* gw = w.gtk_window();
    // The Tracked record is deleted by the destroy notify, once the handler is disconnected or the
    // window is destroyed.
    g_signal_connect_data(
        gw, "configure-event", G_CALLBACK(on_configure), new Tracked{this, window.label()},
        [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags{});
    auto it = states_.find(window.label());
    if (it == states_.end()) return;
    const SavedWindow& saved = it->second;
    int min_width = 0, min_height = 0;  // the window's minimum size, set on its web view
    gtk_widget_get_size_request(GTK_WIDGET(w.web_view()), &min_width, &min_height);
    const Placement place = place_saved_window(saved.frame, host.monitors(), min_width, min_height);
    gtk_window_resize(gw, place.frame.width, place.frame.height);
    // Centring from the window's spec is turned off only when the saved position is used, so the
    // move is not undone when the window is shown.
    if (place.use_position) {
      gtk_window_set_position(gw, GTK_WIN_POS_NONE);
      gtk_window_move(gw, place.frame.x, place.frame.y);
    }
    gtk_window_set_decorated(gw, saved.decorated);
    // Maximise and fullscreen come after the resize, so the resized frame is what the window
    // returns to when it leaves them.
    if (saved.maximized) gtk_window_maximize(gw);
    if (saved.fullscreen) gtk_window_fullscreen(gw);
    // A saved "hidden" is not applied: the program's only window must come up visible.
  }

  void window_closing(Host&, Window& window) override {
    GtkWindow* gw = static_cast<gtk::GtkAppWindow&>(window).gtk_window();
    const WindowFacts facts = window.facts();
    SavedWindow saved;
    saved.maximized = facts.maximized;
    saved.fullscreen = facts.fullscreen;
    saved.visible = facts.visible;
    saved.decorated = facts.decorated;
    auto normal = normal_frames_.find(window.label());
    // A maximised or fullscreen window's own size is not its normal frame, so the last tracked
    // normal frame is saved; with none tracked, the current frame is taken.
    if ((saved.maximized || saved.fullscreen) && normal != normal_frames_.end()) {
      saved.frame = normal->second;
    } else {
      gtk_window_get_position(gw, &saved.frame.x, &saved.frame.y);
      gtk_window_get_size(gw, &saved.frame.width, &saved.frame.height);
    }
    // Replaces any entry loaded in init for this label.
    states_[window.label()] = saved;
  }

  // Writes a temporary file and renames it over the target, so a failed write leaves the old file
  // whole; errors from creating the folder or renaming are ignored.
  void exiting(Host&) override {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const fs::path target = folder_ / std::string(kWindowStateFile);
    const fs::path temp = folder_ / (std::string(kWindowStateFile) + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << serialize_window_states(states_);
      if (!out) return;
    }
    fs::rename(temp, target, ec);
  }

 private:
  struct Tracked {
    WindowState* self;
    std::string label;
  };

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    GtkWindow* gw = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Before the window is realised there is no GdkWindow, so no frame is recorded.
    const bool normal = gdk && (gdk_window_get_state(gdk) &
                                (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
    if (normal) {
      Rect frame;
      gtk_window_get_position(gw, &frame.x, &frame.y);
      gtk_window_get_size(gw, &frame.width, &frame.height);
      tracked->self->normal_frames_[tracked->label] = frame;
    }
    return FALSE;
  }

  fs::path folder_;
  WindowStates states_;
  // Last normal frame of each window, by label, filled by on_configure.
  std::map<std::string, Rect> normal_frames_;
};

}  // namespace

std::unique_ptr<Component> make_window_state() {
  return std::make_unique<WindowState>();
}

}  // namespace dayfold

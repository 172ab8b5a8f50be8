// The GTK host: core services (toolkit, web context with fixed data folders and the app
// scheme), the components in registration order, windows, and the event loop.
#include <glib.h>

#include <cstdio>
#include <filesystem>

#include "../../core/config.hpp"
#include "gtk_host.hpp"
#include "scheme_handler.hpp"

namespace dayfold {
namespace gtk {

// Only the builder's parts are moved in; the toolkit is not touched until init().
GtkHost::GtkHost(HostBuilder builder, std::shared_ptr<const HostContext> context)
    : context_(std::move(context)),
      components_(std::move(builder.components)),
      setup_(std::move(builder.setup)),
      dispatcher_(std::move(builder.dispatcher)) {}

// Clearing in the body destroys every window wrapper before any member, including the components
// and the web context.
GtkHost::~GtkHost() {
  windows_.clear();
}

Status GtkHost::init() {
  // The web view draws without GPU compositing (see the window), so WebKit's DMA-BUF
  // renderer has nothing to do; setting it aside spares its GPU probing at start (about 15%
  // of the time to first paint). Set before any toolkit thread exists; an explicit setting in
  // the environment is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // gtk_init_check reports a missing display by returning false instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  // The page's storage must outlive the process, so the web data has fixed folders named
  // after the application identifier.
  const std::string id(context_->identifier);
  // Both folders sit under the user's standard data and cache folders, one subfolder per
  // application identifier.
  const std::string data_dir = std::filesystem::path(g_get_user_data_dir()) / id;
  const std::string cache_dir = std::filesystem::path(g_get_user_cache_dir()) / id;
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  // The scheme is registered before any window exists, since every window later loads its start
  // page through it.
  register_app_scheme(web_context_.get(), &context_->assets);
  if (context_->default_icon) {
    const Image& icon = *context_->default_icon;
    // Pixels are packed RGBA, 8 bits per channel, so the row stride is width * 4; the pixbuf holds
    // its own reference to the bytes, which balances the unref below.
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf.get());
  }

  // Components are initialised in registration order; the first failure stops init, names that
  // component, and leaves the later ones uninitialised.
  for (auto& component : components_) {
    if (auto status = component->init(*this); !status) {
      return Error{"the " + std::string(component->name()) +
                   " component failed: " + status.error().message};
    }
    // The first component that implements Opener or Dialogs is kept; any later one is ignored for
    // that role.
    if (!opener_) opener_ = dynamic_cast<Opener*>(component.get());
    if (!dialogs_) dialogs_ = dynamic_cast<Dialogs*>(component.get());
  }
  return Ok{};
}

AppOrigin GtkHost::origin() const {
  // WebKitGTK serves the page only under the custom scheme, never over http(s).
  return {config::kAppScheme, std::nullopt};
}

// A duplicate label is refused before anything is built; the window enters the map before
// components hear of it, so window(label) already finds it inside window_created and during the
// page load.
Result<Window*> GtkHost::create_window(WindowSpec spec) {
  if (windows_.contains(spec.label)) return Error{"a window labelled " + spec.label + " exists"};
  const std::string label = spec.label;
  auto window = std::make_unique<GtkAppWindow>(*this, std::move(spec));
  GtkAppWindow* raw = window.get();
  windows_.emplace(label, std::move(window));
  for (auto& component : components_) component->window_created(*this, *raw);
  raw->load_start_page();
  return static_cast<Window*>(raw);
}

// The map's transparent comparator lets a string_view look up a label without building a string.
Window* GtkHost::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> GtkHost::windows() {
  std::vector<Window*> out;
  for (auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

// The primary monitor is moved to the front, so index 0 is the one place_saved_window centres on;
// with no primary reported, the display's own order stands.
std::vector<Monitor> GtkHost::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const char* model = gdk_monitor_get_model(m);
    Monitor monitor{model ? model : "",
                    {geometry.x, geometry.y, geometry.width, geometry.height},
                    {work.x, work.y, work.width, work.height},
                    static_cast<double>(gdk_monitor_get_scale_factor(m))};
    if (m == primary) {
      out.insert(out.begin(), std::move(monitor));
    } else {
      out.push_back(std::move(monitor));
    }
  }
  return out;
}

// Any missing display, seat or pointer gives no position rather than a guess.
std::optional<std::pair<int, int>> GtkHost::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

// Only the prefer-dark setting is read; without it, or without settings, the answer is "light".
std::string GtkHost::theme() {
  gboolean dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  }
  return dark ? "dark" : "light";
}

// GLib may answer NULL for a special folder that is not configured, which becomes nullopt; the
// GLib-owned string is copied into the result.
std::optional<std::string> GtkHost::user_folder(UserFolder folder) {
  const char* path = nullptr;
  switch (folder) {
    case UserFolder::home:
      path = g_get_home_dir();
      break;
    case UserFolder::config:
      path = g_get_user_config_dir();
      break;
    case UserFolder::data:
      path = g_get_user_data_dir();
      break;
    case UserFolder::cache:
      path = g_get_user_cache_dir();
      break;
    case UserFolder::downloads:
      path = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      break;
    case UserFolder::documents:
      path = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      break;
    case UserFolder::desktop:
      path = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
      break;
    case UserFolder::pictures:
      path = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
      break;
    case UserFolder::music:
      path = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
      break;
    case UserFolder::videos:
      path = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
      break;
    case UserFolder::temp:
      path = g_get_tmp_dir();
      break;
    case UserFolder::runtime:
      path = g_get_user_runtime_dir();
      break;
  }
  if (!path) return std::nullopt;
  return std::string(path);
}

// The task runs once on the main loop's thread; the destroy notify deletes the heap copy after it
// runs, or if the source is removed unrun.
void GtkHost::post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));  // freed by the idle source
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Without a dispatcher the message is answered with an error rather than dropped, so the page is
// not left waiting.
void GtkHost::dispatch(PageMessage message) {
  if (!dispatcher_) {
    message.respond(Error{"this host takes no commands"});
    return;
  }
  dispatcher_(*this, std::move(message));
}

void GtkHost::window_closing(GtkAppWindow& window) {
  for (auto& component : components_) component->window_closing(*this, window);
}

// Moving the wrapper out first means it is destroyed only after its map entry is gone; the last
// window closing ends the loop.
void GtkHost::window_destroyed(GtkAppWindow& window) {
  auto it = windows_.find(window.label());
  if (it != windows_.end()) {
    // The toolkit has already destroyed the widgets; only the wrapper goes.
    std::unique_ptr<GtkAppWindow> gone = std::move(it->second);
    windows_.erase(it);
  }
  if (windows_.empty()) gtk_main_quit();
}

// Setup runs as the first idle task, once the loop is running; a failure sets exit code 1 and
// quits. After the loop returns, each component hears exiting() in order.
int GtkHost::run() {
  post([this] {
    if (!setup_) return;
    if (auto status = setup_(*this); !status) {
      std::fprintf(stderr, "error while running Dayfold: setup failed: %s\n",
                   status.error().message.c_str());
      exit_code_ = 1;
      gtk_main_quit();
    }
  });
  gtk_main();
  for (auto& component : components_) component->exiting(*this);
  return exit_code_;
}

// Posting lets any thread ask for exit; the code is stored and the loop quit on the loop's own
// thread.
void GtkHost::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

}  // namespace gtk

// If init fails, the error is returned and the half-built host is destroyed here.
Result<std::unique_ptr<Host>> build_host(HostBuilder builder,
                                         std::shared_ptr<const HostContext> context) {
  auto host = std::make_unique<gtk::GtkHost>(std::move(builder), std::move(context));
  if (auto status = host->init(); !status) return status.error();
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace dayfold

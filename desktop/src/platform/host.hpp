// The small interface between the program's logic and a platform back end (GTK and
// WebKitGTK here; a WebView2 back end would implement the same declarations). The program
// builds a HostBuilder; the back end supplies windows, web views, components and the loop,
// and hands every message a page posts to the builder's dispatcher without reading it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core/assets.hpp"
#include "../core/geometry.hpp"
#include "../core/navigation_guard.hpp"
#include "../core/status.hpp"

namespace dayfold {

class Host;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8 bits a channel, rows top to bottom
};

struct WindowFacts {
  Rect inner;  // the client area, in screen coordinates
  Rect outer;  // the window with its frame
  double scale = 1.0;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool visible = false;
};

// The update component's settings from the build-time configuration.
struct UpdaterSettings {
  std::vector<std::string_view> endpoints;
  std::string_view pubkey;
  std::string_view windows_install_mode;
};

// The part of the application context that the platform reads. It is built once per start
// and never changes; the program keeps the rest of the context to itself.
struct HostContext {
  std::string_view identifier;  // names the per-user folders and the single-instance guard
  AssetTable assets;            // the page's files, served under the app origin
  std::optional<Image> default_icon;
  std::vector<std::string_view> page_scripts;  // injected, in order, before the page's own
  UpdaterSettings updater;
};

// The transport between page and host. Before the page scripts run, in the top frame of a
// page served from the embedded files only, the back end defines a configurable global
// function `__dayfoldPost(text)`, which sends the text to the host and answers a promise of
// the JSON answer (rejected with the error text). The host's page interface takes it and
// removes the global. Each message carries a proof, private to that frame, that it came
// through this function, so the back end knows which messages the app page sent.
inline constexpr std::string_view kPostFunction = "__dayfoldPost";

// Answers true to let a navigation proceed, false to cancel it.
using NavigationHandler = std::function<bool(const std::string& url)>;

struct WindowSpec {
  std::string label;
  std::string page;  // a path of the embedded files, relative to the app origin
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
  NavigationHandler on_navigation;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  virtual WindowFacts facts() const = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void toggle_maximize() = 0;
  virtual void toggle_devtools() = 0;
  // Asks the event loop to open the print dialog for the page as it stands; does not wait.
  virtual Status print_page() = 0;
  // Runs `script` in the page; the script must be built with script_string() for any text.
  virtual void evaluate_script(const std::string& script) = 0;
};

// A message that a page posted to the bridge channel, as the web view handed it over: the
// text is not read by the platform. `respond` must be called exactly once, from any thread.
struct PageMessage {
  std::optional<std::string> text;  // nullopt when the page posted something not a string
  Window* window = nullptr;         // the window whose web view received it
  bool app_page = false;  // the frame that posted it shows the page served from the embedded files
  std::function<void(Result<nlohmann::json>)> respond;
};

// Receives every page message, on the main thread; the host knows nothing else of commands.
using Dispatcher = std::function<void(Host&, PageMessage)>;
using SetupHook = std::function<Status(Host&)>;
using SecondInstanceHandler =
    std::function<void(Host&, const std::vector<std::string>& args, const std::string& cwd)>;

// A host service, initialised in registration order once the host's core is ready.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  virtual Status init(Host& host) = 0;
  virtual void window_created(Host&, Window&) {}
  virtual void window_closing(Host&, Window&) {}
  virtual void exiting(Host&) {}
};

class Opener : public Component {
 public:
  // Opens the whole address, unchanged, with the desktop's default handler.
  virtual Status open_url(const std::string& url) = 0;
};

struct SaveDialogOptions {
  std::string suggested_name;
  std::string filter_name;  // empty: no filter
  std::string filter_extension;
  std::string parent_window;  // label of the window the dialog belongs to; empty: none
};

enum class MessageKind { info, error };

// A native message box: one accept button, and a cancel button when `cancel_label` is set.
struct MessageBox {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  std::string accept_label = "OK";
  std::string cancel_label;
};

class Dialogs : public Component {
 public:
  // Hands `box` to the main thread and returns at once. `on_answer` runs once, on a
  // short-lived thread of its own, with true only when the accept button was chosen (false
  // for the cancel button and for closing the box).
  virtual void message(MessageBox box, std::function<void(bool accepted)> on_answer) = 0;
  // Shows the Save dialog (starting in Downloads, else Documents) and waits for the answer:
  // the chosen path, nullopt when cancelled. Blocks the caller; never call it on the main
  // thread.
  virtual Result<std::optional<std::string>> save_file(const SaveDialogOptions& options) = 0;
};

enum class UserFolder {
  home,
  config,
  data,
  cache,
  downloads,
  documents,
  desktop,
  pictures,
  music,
  videos,
  temp,
  runtime
};

class Host {
 public:
  virtual ~Host() = default;
  virtual const HostContext& context() const = 0;
  virtual AppOrigin origin() const = 0;
  virtual Result<Window*> create_window(WindowSpec spec) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<std::pair<int, int>> cursor_position() = 0;
  virtual std::string theme() = 0;  // "light" or "dark"
  virtual std::optional<std::string> user_folder(UserFolder folder) = 0;
  // Runs `task` on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual Opener* opener() = 0;
  virtual Dialogs* dialogs() = 0;
  // Runs the event loop until the program is told to end; answers its exit code.
  virtual int run() = 0;
  // Tells the program to end, from any thread: the event loop stops, the components clean up
  // and run() answers `code`.
  virtual void exit(int code) = 0;
};

struct HostBuilder {
  std::vector<std::unique_ptr<Component>> components;
  SetupHook setup;
  Dispatcher dispatcher;
};

// Builds the host: its core services, then the components in registration order. A second
// start of the program ends inside this call, in the single-instance component.
Result<std::unique_ptr<Host>> build_host(HostBuilder builder,
                                         std::shared_ptr<const HostContext> context);

std::unique_ptr<Component> make_single_instance(SecondInstanceHandler handler);
std::unique_ptr<Component> make_window_state();
std::unique_ptr<Opener> make_opener();
std::unique_ptr<Dialogs> make_dialogs();
std::unique_ptr<Component> make_updater();

// Runs `work` on a new thread with the given stack size and waits for it to end. Answers
// the system's description of the error when the thread cannot be started.
Status run_on_thread(std::size_t stack_size, const std::function<void()>& work);

// The platform's default window icon, from the embedded files; nullopt when none can be made.
std::optional<Image> default_window_icon(const AssetTable& assets);

}  // namespace dayfold

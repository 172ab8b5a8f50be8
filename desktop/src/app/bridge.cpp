// Reading a page's message, the permission check, and the core command groups this host
// answers: app, event, path, web view and window. Menu, tray, image and resource commands are
// granted to the page but this host has no menus, tray or image resources, so they answer an error.
#include "bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "../core/permissions.hpp"
#include "../core/script_string.hpp"

namespace dayfold {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A missing key, null or any non-string gives the same error naming the key; an empty string is
// accepted.
Result<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return Error{std::string("invalid args `") + key + "`: expected a string"};
  }
  return it->get<std::string>();
}

// One non-string element fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> texts_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) {
    return Error{std::string("invalid args `") + key + "`: expected a list of strings"};
  }
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return Error{std::string("invalid args `") + key + "`: expected strings"};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A coordinate, clamped to the int range (a page can send any number).
Result<int> number_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) {
    return Error{std::string("invalid args `") + key + "`: expected a number"};
  }
  // Integer JSON values convert to double here, so every numeric kind takes the same path.
  const double v = it->get<double>();
  // NaN has no order, so clamping cannot place it and it is refused. Infinities clamp to the int
  // limits, and in-range values truncate toward zero: 3e10 becomes 2147483647, 12.9 becomes 12.
  if (std::isnan(v)) return Error{std::string("invalid args `") + key + "`: expected a number"};
  return static_cast<int>(std::clamp(v, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

// Each value is multiplied by the scale and rounded half away from zero by std::lround: width 801
// at scale 1.25 is 1001.25, sent as 1001.
json physical_size(const Rect& r, double scale) {
  return {{"width", std::lround(r.width * scale)}, {"height", std::lround(r.height * scale)}};
}
json physical_position(int x, int y, double scale) {
  return {{"x", std::lround(x * scale)}, {"y", std::lround(y * scale)}};
}

// Every size and position is scaled by this monitor's own factor, not the window's.
json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"size", physical_size(m.geometry, m.scale)},
          {"position", physical_position(m.geometry.x, m.geometry.y, m.scale)},
          {"workArea",
           {{"position", physical_position(m.work_area.x, m.work_area.y, m.scale)},
            {"size", physical_size(m.work_area, m.scale)}}},
          {"scaleFactor", m.scale}};
}

// The monitor holding the point, or nullptr.
const Monitor* monitor_at(const std::vector<Monitor>& monitors, int x, int y) {
  // Monitors are tried in list order, so where geometries overlap the first one listed wins.
  for (const auto& m : monitors) {
    if (m.geometry.contains(x, y)) return &m;
  }
  return nullptr;
}

Result<json> path_command(Host& host, const AppContext& ctx, std::string_view command,
                          const json& args) {
  // Every path result below is a generic string, which uses forward slashes, so the separator is
  // fixed.
  if (command == "sep") return json("/");
  if (command == "join" || command == "resolve") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return parts.error();
    std::error_code ec;  // a working folder that is gone resolves against nothing
    fs::path p = command == "resolve" ? fs::current_path(ec) : fs::path();
    // As with std::filesystem's /=, an absolute part replaces everything joined before it.
    for (const auto& part : parts.value()) p /= part;
    // Normalizing works on the text alone: "." drops out and ".." cancels the part before it, so
    // ["a", "b/../c"] gives "a/c". Joining an empty list gives "".
    return json(p.lexically_normal().generic_string());
  }
  if (command == "resolve_directory") {
    auto name = text_arg(args, "directory");
    if (!name) return name.error();
    // Each name maps to a user folder plus whether the app identifier is added as a subfolder.
    // "localData" shares the data folder, and appConfig resolves to the config folder followed by
    // the identifier.
    static const std::map<std::string, std::pair<UserFolder, bool>, std::less<>> kFolders = {
        {"home", {UserFolder::home, false}},          {"config", {UserFolder::config, false}},
        {"data", {UserFolder::data, false}},          {"localData", {UserFolder::data, false}},
        {"cache", {UserFolder::cache, false}},        {"download", {UserFolder::downloads, false}},
        {"document", {UserFolder::documents, false}}, {"desktop", {UserFolder::desktop, false}},
        {"picture", {UserFolder::pictures, false}},   {"audio", {UserFolder::music, false}},
        {"video", {UserFolder::videos, false}},       {"temp", {UserFolder::temp, false}},
        {"runtime", {UserFolder::runtime, false}},    {"appConfig", {UserFolder::config, true}},
        {"appData", {UserFolder::data, true}},        {"appLocalData", {UserFolder::data, true}},
        {"appCache", {UserFolder::cache, true}},
    };
    auto it = kFolders.find(name.value());
    if (it == kFolders.end()) return Error{"unknown directory " + name.value()};
    auto folder = host.user_folder(it->second.first);
    if (!folder) return Error{"the " + name.value() + " folder is not known on this system"};
    fs::path p = *folder;
    if (it->second.second) p /= std::string(ctx.host.identifier);
    // An extra "path" that is missing or not a string is skipped silently rather than refused.
    if (auto extra = args.find("path"); extra != args.end() && extra->is_string()) {
      p /= extra->get<std::string>();
    }
    return json(p.lexically_normal().generic_string());
  }
  // The "path" check runs before the command name is matched, so an unknown command without a
  // "path" reports the missing argument, not "unknown path command".
  auto path = text_arg(args, "path");
  if (!path) return path.error();
  const fs::path p = path.value();
  if (command == "normalize") return json(p.lexically_normal().generic_string());
  // "a/b/c.txt" gives "a/b"; a bare "c.txt" gives "".
  if (command == "dirname") return json(p.parent_path().generic_string());
  if (command == "extname") {
    // The extension keeps its dot, which is cut off below: "x.tar.gz" gives "gz". A name such as
    // ".bashrc" has no extension in std::filesystem, so it gives "".
    const std::string ext = p.extension().string();
    return json(ext.empty() ? ext : ext.substr(1));
  }
  // The result follows the platform's rules, so "/x" counts as absolute on POSIX but not on
  // Windows.
  if (command == "is_absolute") return json(p.is_absolute());
  if (command == "basename") {
    std::string base = p.filename().string();
    if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const auto suffix = ext->get<std::string>();
      // The suffix is cut only if it is non-empty and ends the name: "report.pdf" with ".pdf"
      // gives "report", with "pdf" gives "report.", and a name equal to the suffix becomes empty.
      if (!suffix.empty() && base.ends_with(suffix)) base.resize(base.size() - suffix.size());
    }
    return json(base);
  }
  return Error{"unknown path command"};
}

Result<json> window_command(Host& host, const Invocation& call, std::string_view command) {
  // The window list and the monitor, cursor and theme queries need no target window, so they are
  // answered before one is looked up.
  if (command == "get_all_windows") {
    json labels = json::array();
    for (Window* w : host.windows()) labels.push_back(w->label());
    return labels;
  }
  // One monitor list serves both the monitor commands and current_monitor further down.
  const auto monitors = host.monitors();
  if (command == "available_monitors") {
    json list = json::array();
    for (const auto& m : monitors) list.push_back(monitor_json(m));
    return list;
  }
  if (command == "primary_monitor") {
    // The first monitor the host lists is reported as primary; an empty list gives null.
    return monitors.empty() ? json(nullptr) : monitor_json(monitors.front());
  }
  if (command == "monitor_from_point") {
    auto x = number_arg(call.args, "x");
    if (!x) return x.error();
    auto y = number_arg(call.args, "y");
    if (!y) return y.error();
    const Monitor* m = monitor_at(monitors, x.value(), y.value());
    return m ? monitor_json(*m) : json(nullptr);
  }
  if (command == "cursor_position") {
    auto pos = host.cursor_position();
    if (!pos) return Error{"the cursor position is not available"};
    return json{{"x", pos->first}, {"y", pos->second}};
  }
  if (command == "theme") return json(host.theme());

  // A string "label" argument redirects the command to another window; otherwise the sending
  // window is used.
  Window* w = target_window(host, call);
  if (!w) return Error{"window not found"};
  if (command == "title") return json(w->title());
  if (command == "internal_toggle_maximize") {
    w->toggle_maximize();
    return json(nullptr);
  }
  const WindowFacts f = w->facts();
  if (command == "scale_factor") return json(f.scale);
  if (command == "inner_size") return physical_size(f.inner, f.scale);
  if (command == "outer_size") return physical_size(f.outer, f.scale);
  if (command == "inner_position") return physical_position(f.inner.x, f.inner.y, f.scale);
  if (command == "outer_position") return physical_position(f.outer.x, f.outer.y, f.scale);
  if (command == "is_fullscreen") return json(f.fullscreen);
  if (command == "is_minimized") return json(f.minimized);
  if (command == "is_maximized") return json(f.maximized);
  if (command == "is_focused") return json(f.focused);
  if (command == "is_decorated") return json(f.decorated);
  if (command == "is_resizable") return json(f.resizable);
  if (command == "is_visible") return json(f.visible);
  // These are fixed answers for every window; no per-window state is read.
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
      command == "is_enabled") {
    return json(true);
  }
  if (command == "is_always_on_top" || command == "is_skip_taskbar" ||
      command == "is_content_protected") {
    return json(false);
  }
  if (command == "current_monitor") {
    // The window's monitor is the one holding the centre of its outer rectangle, by integer
    // division: x 100 and width 801 give centre x 500. A centre outside every monitor gives null.
    const Monitor* m =
        monitor_at(monitors, f.outer.x + f.outer.width / 2, f.outer.y + f.outer.height / 2);
    return m ? monitor_json(*m) : json(nullptr);
  }
  return Error{"unknown window command"};
}

Result<json> webview_command(Host& host, const Invocation& call, std::string_view command) {
  if (command == "get_all_webviews") {
    json list = json::array();
    // Each window is listed as one web view carrying the window's own label.
    for (Window* w : host.windows()) {
      list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    }
    return list;
  }
  Window* w = target_window(host, call);
  if (!w) return Error{"webview not found"};
  const WindowFacts f = w->facts();
  // The web view is reported as filling the inner area from its origin, so its position is always
  // 0,0 and its size is the inner size.
  if (command == "webview_position") return physical_position(0, 0, f.scale);
  if (command == "webview_size") return physical_size(f.inner, f.scale);
  if (command == "internal_toggle_devtools") {
    w->toggle_devtools();
    return json(nullptr);
  }
  return Error{"unknown webview command"};
}

Result<json> app_command(const AppContext& ctx, std::string_view command) {
  if (command == "name") return json(std::string(ctx.package.name));
  // Both names report the configured version, not the parsed one.
  if (command == "version" || command == "host_version") return json(std::string(config::kVersion));
  if (command == "identifier") return json(std::string(ctx.host.identifier));
  if (command == "bundle_type") return json(nullptr);  // not installed from a bundle here
  // Listener registration is accepted and does nothing.
  if (command == "register_listener" || command == "remove_listener") return json(nullptr);
  if (command == "default_window_icon") {
    const auto& icon = ctx.host.default_icon;
    if (!icon) return json(nullptr);
    // Only the icon's dimensions are sent, not its pixels.
    return json{{"width", icon->width}, {"height", icon->height}};
  }
  return Error{"unknown app command"};
}

}  // namespace

Result<CommandCall> read_page_message(const std::optional<std::string>& text) {
  auto invalid = [](std::string_view why) {
    return Error{"invalid command message: " + std::string(why)};
  };
  if (!text) return invalid("expected JSON text");
  // Parsing without exceptions yields a discarded value on bad input, so absent text and bad JSON
  // end in the same error.
  json message = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return invalid("expected JSON text");
  if (!message.is_object()) return invalid("expected an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return invalid("`cmd` must be a string");
  CommandCall call{cmd->get<std::string>(), json::object()};
  // A missing or null "args" leaves an empty object, so handlers can look up keys without a null
  // check; arrays and scalars are refused.
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return invalid("`args` must be an object");
    call.args = std::move(*args);
  }
  return call;
}

Window* target_window(Host& host, const Invocation& call) {
  // A non-string "label" is ignored. The result is null when the label is unknown or when there is
  // no sending window.
  if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) {
    return host.window(it->get<std::string>());
  }
  return call.window;
}

Result<json> Bridge::event_command(Host& host, const Invocation& call, std::string_view command) {
  if (command == "listen") {
    auto event = text_arg(call.args, "event");
    if (!event) return event.error();
    auto handler = call.args.find("handler");
    if (handler == call.args.end() || !handler->is_number_integer()) {
      return Error{"invalid args `handler`: expected a callback id"};
    }
    // The listener remembers the asking page's window (empty when there is none) and its page-side
    // callback id. The returned id is what "unlisten" takes.
    const long long id = next_event_id_++;
    listeners_[id] = {event.value(), call.window ? call.window->label() : "",
                      handler->get<long long>()};
    return json(id);
  }
  if (command == "unlisten") {
    auto id = call.args.find("eventId");
    // A missing or unknown id still answers null, so unlistening twice is harmless.
    if (id != call.args.end() && id->is_number_integer()) listeners_.erase(id->get<long long>());
    return json(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    auto event = text_arg(call.args, "event");
    if (!event) return event.error();
    std::string target;
    if (command == "emit_to") {
      auto t = call.args.find("target");
      // A missing or non-string target leaves it empty, which makes emit_to reach every listener,
      // just as emit does.
      if (t != call.args.end() && t->is_string()) target = t->get<std::string>();
    }
    const json payload = call.args.value("payload", json(nullptr));
    const json message = {{"event", event.value()}, {"payload", payload}};
    for (const auto& [id, listener] : listeners_) {
      if (listener.event != event.value() || (!target.empty() && listener.window != target)) {
        continue;
      }
      // Listeners whose window no longer exists are skipped but stay registered.
      if (Window* w = host.window(listener.window)) {
        json m = message;
        m["id"] = id;
        // The message, including the listener's own id, travels as a string literal that the page
        // hands to JSON.parse, so the payload is read as data rather than script source.
        w->evaluate_script("window.desktopHostInternals.runCallback(" +
                           std::to_string(listener.handler) + ", JSON.parse(" +
                           script_string(script_json(m)) + "))");
      }
    }
    return json(nullptr);
  }
  return Error{"unknown event command"};
}

Result<json> Bridge::core_command(Host& host, const Invocation& call, std::string_view group,
                                  std::string_view command) {
  // context_ is dereferenced without a check, so it must be set before any message arrives.
  if (group == "app") return app_command(*context_, command);
  if (group == "event") return event_command(host, call, command);
  if (group == "path") return path_command(host, *context_, command, call.args);
  if (group == "window") return window_command(host, call, command);
  if (group == "webview") return webview_command(host, call, command);
  // Menu, tray, image and resource groups end up here.
  return Error{"plugin:" + std::string(group) + "|" + std::string(command) +
               " is not supported by this host"};
}

void Bridge::handle(Host& host, PageMessage message) {
  auto read = read_page_message(message.text);
  // A message that cannot be read is answered at once, before any permission check.
  if (!read) {
    message.respond(read.error());
    return;
  }
  // The responder is moved into the call, so message.respond must not be used after this.
  Invocation call{std::move(read.value().name), std::move(read.value().args), message.window,
                  message.app_page, std::move(message.respond)};
  // Messages without a window are checked under an empty label.
  const std::string label = call.window ? call.window->label() : "";
  switch (check_permission(call.name, label, call.app_page)) {
    case Permission::refused:
      call.respond(Error{refusal_text(call.name)});
      return;
    case Permission::allowed: {
      // Granted keys are all "plugin:<group>|<command>".
      const std::string_view key = call.name;
      const size_t bar = key.find('|');
      // Seven characters skip "plugin:". For "plugin:window|title" the bar is at 13, so the group
      // is the six characters "window" and the command is "title".
      call.respond(core_command(host, call, key.substr(7, bar - 7), key.substr(bar + 1)));
      return;
    }
    case Permission::not_checked:
      // The grant does not cover the product's own commands, but a frame other than the
      // app page (an embedded frame of another origin) gets none of them either.
      if (!call.app_page) {
        call.respond(Error{refusal_text(call.name)});
        return;
      }
      // A missing product handler, or one that returns false, gets "not found". When it returns
      // true nothing is sent here, so that handler must answer through respond itself.
      if (!product_ || !product_(host, call)) {
        call.respond(Error{"command " + call.name + " not found"});
      }
      return;
  }
}

}  // namespace dayfold

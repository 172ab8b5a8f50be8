// The command manifests of the core groups and components, and the grant built from them.
// Which commands a group has is this host's own choice; the default sets are what the page
// may call. Nothing is denied explicitly: a key outside the grant is simply refused.
#include "permissions.hpp"

#include <algorithm>
#include <array>

namespace dayfold {
namespace {

using sv = std::string_view;

// The app group's manifest; only its default set below reaches the grant, so commands such as exit
// or restart are refused to the page.
constexpr std::array<sv, 18> kApp = {"version",
                                     "name",
                                     "host_version",
                                     "identifier",
                                     "bundle_type",
                                     "register_listener",
                                     "remove_listener",
                                     "default_window_icon",
                                     "app_show",
                                     "app_hide",
                                     "exit",
                                     "restart",
                                     "set_app_theme",
                                     "fetch_data_store_identifiers",
                                     "remove_data_store",
                                     "set_dock_visibility",
                                     "set_badge_count",
                                     "set_badge_label"};
constexpr std::array<sv, 8> kAppDefault = {"version",         "name",
                                           "host_version",    "identifier",
                                           "bundle_type",     "register_listener",
                                           "remove_listener", "default_window_icon"};

// Groups with no separate default set pass the same array twice in kGroups, so every command
// listed for them is granted.
constexpr std::array<sv, 4> kEvent = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::array<sv, 5> kImage = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<sv, 22> kMenu = {"new",
                                      "append",
                                      "prepend",
                                      "insert",
                                      "remove",
                                      "remove_at",
                                      "items",
                                      "get",
                                      "popup",
                                      "create_default",
                                      "set_as_app_menu",
                                      "set_as_window_menu",
                                      "text",
                                      "set_text",
                                      "is_enabled",
                                      "set_enabled",
                                      "set_accelerator",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_as_help_menu_for_nsapp",
                                      "is_checked",
                                      "set_checked",
                                      "set_icon"};

constexpr std::array<sv, 9> kPath = {
    "resolve_directory", "resolve",  "normalize",   "join", "dirname",
    "extname",           "basename", "is_absolute", "sep"};

constexpr std::array<sv, 1> kResources = {"close"};

constexpr std::array<sv, 16> kTray = {"new",
                                      "get_by_id",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_menu",
                                      "set_tooltip",
                                      "set_title",
                                      "set_visible",
                                      "set_temp_dir_path",
                                      "set_icon_as_template",
                                      "set_show_menu_on_left_click",
                                      "get_tooltip",
                                      "get_title",
                                      "is_visible",
                                      "rect",
                                      "set_id"};

constexpr std::array<sv, 18> kWebview = {"get_all_webviews",
                                         "webview_position",
                                         "webview_size",
                                         "internal_toggle_devtools",
                                         "create_webview",
                                         "create_webview_window",
                                         "set_webview_size",
                                         "set_webview_position",
                                         "set_webview_focus",
                                         "set_webview_zoom",
                                         "set_webview_background_color",
                                         "reparent",
                                         "webview_close",
                                         "webview_show",
                                         "webview_hide",
                                         "clear_all_browsing_data",
                                         "print",
                                         "set_webview_auto_resize"};
// Only the reading commands and the developer-tools toggle reach the page; creating, moving or
// closing webviews does not.
constexpr std::array<sv, 4> kWebviewDefault = {"get_all_webviews", "webview_position",
                                               "webview_size", "internal_toggle_devtools"};

// The order matters: kWindowDefault reads the first 28 names as the default set, so a name
// inserted before the "the rest" marker moves a command into or out of the grant.
constexpr std::array<sv, 79> kWindow = {
    // the default set: reading state, size, position, title and monitors
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "is_skip_taskbar", "is_content_protected",
    "internal_toggle_maximize",
    // the rest
    "create", "center", "request_user_attention", "set_resizable", "set_maximizable",
    "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize",
    "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow",
    "set_effects", "set_always_on_top", "set_always_on_bottom", "set_content_protected", "set_size",
    "set_min_size", "set_max_size", "set_size_constraints", "set_position", "set_fullscreen",
    "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
    "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
    "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count",
    "set_badge_label", "set_overlay_icon", "set_icon", "set_visible_on_all_workspaces",
    "set_title_bar_style", "set_theme", "set_background_color", "toggle_maximize", "set_enabled"};
// A view over the front of kWindow, not a copy; if the default part of that list grows or shrinks,
// this count must change with it.
constexpr std::span<const sv> kWindowDefault{kWindow.data(), 28};

// The dialog default set is the whole manifest, but the group is marked non-core in kGroups, so
// none of it reaches the grant while that flag stays false.
constexpr std::array<sv, 3> kDialog = {"message", "open", "save"};
constexpr std::array<sv, 3> kDialogDefault = {"message", "open", "save"};
constexpr std::array<sv, 3> kOpener = {"open_url", "open_path", "reveal_item_in_dir"};
constexpr std::array<sv, 1> kOpenerDefault = {"open_url"};
constexpr std::array<sv, 4> kUpdater = {"check", "download", "install", "download_and_install"};
constexpr std::array<sv, 3> kWindowState = {"filename", "restore_state", "save_window_state"};

// Each entry gives the group's name, its manifest, its default set and whether it is a core group;
// resolve_grant reads only core entries, so dialog, opener, updater and window-state add nothing
// to the page's grant.
const std::array<CommandGroup, 13> kGroups = {{
    {"app", kApp, kAppDefault, true},
    {"event", kEvent, kEvent, true},
    {"image", kImage, kImage, true},
    {"menu", kMenu, kMenu, true},
    {"path", kPath, kPath, true},
    {"resources", kResources, kResources, true},
    {"tray", kTray, kTray, true},
    {"webview", kWebview, kWebviewDefault, true},
    {"window", kWindow, kWindowDefault, true},
    {"dialog", kDialog, kDialogDefault, false},
    {"opener", kOpener, kOpenerDefault, false},
    {"updater", kUpdater, kUpdater, false},
    {"window-state", kWindowState, kWindowState, false},
}};

// The product's one capability: core:default for the window labelled "main".
constexpr sv kCapabilityWindow = "main";

// Builds one entry per default command of each core group, each bound to the window "main"; the
// window group, for instance, yields "plugin:window|title" but not "plugin:window|set_title".
std::vector<GrantEntry> resolve_grant() {
  std::vector<GrantEntry> grant;
  for (const auto& group : kGroups) {
    if (!group.core) continue;
    for (sv command : group.defaults) {
      grant.push_back(
          {"plugin:" + std::string(group.name) + "|" + std::string(command), kCapabilityWindow});
    }
  }
  // Sorting by key is what lets check_permission binary-search; group names differ and no default
  // set repeats a name, so each key appears once and at most one entry can match.
  std::sort(grant.begin(), grant.end(),
            [](const GrantEntry& a, const GrantEntry& b) { return a.key < b.key; });
  return grant;
}

}  // namespace

// A span over the static table, valid for the whole program, including the non-core groups.
std::span<const CommandGroup> command_groups() {
  return kGroups;
}

// Built on first use and kept for the program's lifetime; C++ runs a local static's initialisation
// once even when several threads call this together, so the returned reference is shared and stays
// valid.
const std::vector<GrantEntry>& page_grant() {
  static const std::vector<GrantEntry> grant = resolve_grant();
  return grant;
}

// Keys outside the "plugin:" namespace come back as not_checked and are left to other checks. A
// plugin key is allowed only when it is in the grant, the caller's window is the one the entry
// names and the request comes from the app's own page; "plugin:window|title" from "main" with
// app_page false is refused.
Permission check_permission(std::string_view key, std::string_view window_label, bool app_page) {
  if (!key.starts_with("plugin:")) return Permission::not_checked;
  const auto& grant = page_grant();
  // The comparator takes the entry first and the searched key second, the argument order
  // lower_bound passes.
  auto it = std::lower_bound(grant.begin(), grant.end(), key,
                             [](const GrantEntry& e, std::string_view k) { return e.key < k; });
  // Every entry names "main", so a window with any other label gets no plugin command at all.
  const bool granted = it != grant.end() && it->key == key && it->window == window_label;
  return granted && app_page ? Permission::allowed : Permission::refused;
}

// For example "plugin:dialog|open" gives "Command plugin:dialog|open not allowed by ACL".
std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace dayfold

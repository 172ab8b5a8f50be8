// The page's permission set: the host's command groups with their default sets, the one
// capability (window "main" gets core:default) resolved into the grant, and the check that
// every command call from the page passes before anything runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dayfold {

struct CommandGroup {
  std::string_view name;                       // "window", "dialog", ...
  std::span<const std::string_view> commands;  // every command of the group
  std::span<const std::string_view> defaults;  // the group's default set
  bool core = false;                           // a core group (part of core:default)
};

// The nine core groups and the four components, in that order.
std::span<const CommandGroup> command_groups();

struct GrantEntry {
  std::string key;          // "plugin:window|title"
  std::string_view window;  // the window label it is granted to
};

// core:default resolved for window "main": one entry per granted key, sorted by key.
const std::vector<GrantEntry>& page_grant();

enum class Permission { allowed, refused, not_checked };

// `key` is the command's key as the page sends it; `window_label` the calling window's
// label ("" when the caller is not a window); `app_page` whether the caller is the page
// served from the embedded files. Keys outside "plugin:..." are the product's own commands
// and are not checked.
Permission check_permission(std::string_view key, std::string_view window_label, bool app_page);

std::string refusal_text(std::string_view key);

}  // namespace dayfold

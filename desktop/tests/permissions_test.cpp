// The page's grant and the check every command call passes.
#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dayfold {
namespace {

// Checks the page's grant list and check_permission, which sorts a command key of the form
// "plugin:group|command", the calling window's label and whether that window shows the app page
// into allowed, refused or not_checked. The grant is compared group by group with counts kept in a
// table, then single keys are tried. Matching is exact, so near misses are refused, while keys
// without the plugin prefix are passed through unchecked. The last test fixes the wording of a
// refusal.
TEST(Permissions, CoreDefaultResolvesToTheGrantedCommandsOfEachGroup) {
  // Each core group maps to (granted commands, all commands of the group); the first numbers add
  // up to 8+4+5+22+9+1+16+4+28 = 97, the grant size checked below.
  const std::map<std::string_view, std::pair<size_t, size_t>> expected = {
      {"app", {8, 18}},   {"event", {4, 4}},    {"image", {5, 5}},
      {"menu", {22, 22}}, {"path", {9, 9}},     {"resources", {1, 1}},
      {"tray", {16, 16}}, {"webview", {4, 18}}, {"window", {28, 79}},
  };
  std::map<std::string_view, size_t> granted;
  for (const auto& entry : page_grant()) {
    EXPECT_EQ(entry.window, "main") << entry.key;
    const std::string_view key = entry.key;
    // For "plugin:window|title" the '|' sits at index 13, so substr(7, 6) yields "window", the
    // group name after the 7-character "plugin:" prefix.
    granted[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(page_grant().size(), 97u);
  for (const auto& group : command_groups()) {
    // Component groups must have no grant entries at all, and are skipped before the table lookup.
    if (!group.core) {
      EXPECT_EQ(granted.count(group.name), 0u) << group.name << " is a component";
      continue;
    }
    // ASSERT stops here because expected.at below would throw for a core group missing from the
    // table.
    ASSERT_TRUE(expected.contains(group.name)) << group.name;
    EXPECT_EQ(granted[group.name], expected.at(group.name).first) << group.name;
    EXPECT_EQ(group.commands.size(), expected.at(group.name).second) << group.name;
  }
}

TEST(Permissions, GrantsCoreCommandsOnlyToWindowMainShowingTheAppPage) {
  EXPECT_EQ(check_permission("plugin:window|title", "main", true), Permission::allowed);
  EXPECT_EQ(check_permission("plugin:app|version", "main", true), Permission::allowed);
  // Both the label "main" and the page flag must hold; an empty label counts as another window.
  EXPECT_EQ(check_permission("plugin:window|title", "other", true), Permission::refused);
  EXPECT_EQ(check_permission("plugin:window|title", "", true), Permission::refused);
  EXPECT_EQ(check_permission("plugin:window|title", "main", false), Permission::refused);
}

TEST(Permissions, RefusesEverythingOutsideTheGrant) {
  // Besides ungranted commands, these include a trailing space, a capitalised group and a bare
  // prefix, all refused because only exact keys match.
  const char* refused[] = {
      "plugin:window|set_title",
      "plugin:window|set_size",
      "plugin:window|close",
      "plugin:window|create",
      "plugin:app|exit",
      "plugin:webview|print",
      "plugin:webview|create_webview_window",
      "plugin:dialog|message",
      "plugin:dialog|save",
      "plugin:dialog|open",
      "plugin:opener|open_url",
      "plugin:opener|open_path",
      "plugin:opener|reveal_item_in_dir",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:window-state|filename",
      "plugin:window-state|save_window_state",
      "plugin:nothing|here",
      "plugin:window|title ",
      "plugin:Window|title",
      "plugin:",
  };
  for (const char* key : refused) {
    EXPECT_EQ(check_permission(key, "main", true), Permission::refused) << key;
  }
}

TEST(Permissions, PassesTheProductsOwnCommandsThroughUnchecked) {
  // Such keys come back not_checked whatever the window label or page flag.
  for (const char* key : {"save_file", "print_page", "Save_File", "anything"}) {
    EXPECT_EQ(check_permission(key, "main", true), Permission::not_checked) << key;
    EXPECT_EQ(check_permission(key, "other", false), Permission::not_checked) << key;
  }
}

TEST(Permissions, RefusalNamesTheKey) {
  // The refusal text embeds the key unchanged.
  EXPECT_EQ(refusal_text("plugin:dialog|message"),
            "Command plugin:dialog|message not allowed by ACL");
}

}  // namespace
}  // namespace dayfold

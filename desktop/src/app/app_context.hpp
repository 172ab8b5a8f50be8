// The application context: one read-only value built once per start and handed whole to
// the host: configuration, package information, default window icon, the embedded files
// with their scripts' hashes, the page-side scripts and the page's grant.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "../platform/host.hpp"
#include "assets.hpp"
#include "config.hpp"
#include "permissions.hpp"

namespace dayfold {

struct UpdaterSettings {
  std::vector<std::string_view> endpoints;
  std::string_view pubkey;
  std::string_view windows_install_mode;
};

struct AppContext {
  std::string_view product_name;
  std::string_view main_executable;
  std::string_view identifier;
  std::string_view frontend_folder;
  UpdaterSettings updater;
  config::PackageInfo package;
  std::optional<Image> default_icon;
  AssetTable assets;
  std::array<std::string_view, 5> page_scripts;
  const std::vector<GrantEntry>* grant = nullptr;
};

// Builds the context; an error when the configuration is inconsistent (an unparsable
// version). Meant to run on the context thread.
Result<AppContext> build_app_context();

}  // namespace dayfold

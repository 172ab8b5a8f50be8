// The application context: one read-only value built once per start and handed whole to
// the host: configuration, package information, default window icon, the embedded files
// with their scripts' hashes, the page-side scripts and the page's grant. The platform reads
// only its `host` part; the bridge reads the rest.
#pragma once

#include <string_view>
#include <vector>

#include "../core/config.hpp"
#include "../core/permissions.hpp"
#include "../platform/host.hpp"

namespace dayfold {

struct AppContext {
  std::string_view product_name;
  std::string_view main_executable;
  std::string_view frontend_folder;
  config::PackageInfo package;
  const std::vector<GrantEntry>* grant = nullptr;
  HostContext host;  // identifier, embedded files, icon, page scripts, update settings
};

// Builds the context; an error when the configuration is inconsistent (an unparsable
// version) or a page-side script is missing from the build. Meant to run on the context
// thread.
Result<AppContext> build_app_context();

}  // namespace dayfold

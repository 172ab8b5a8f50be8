// Builds the application context from the build-time configuration and generated tables.
#include "app_context.hpp"

#include "page_scripts.hpp"

namespace dayfold {

Result<AppContext> build_app_context() {
  const auto version = config::parse_semver(config::kVersion);
  if (!version) return Error{"the configured version is not a Semantic Versioning version"};
  AppContext ctx;
  ctx.product_name = config::kProductName;
  ctx.main_executable = config::kMainExecutable;
  ctx.identifier = config::kIdentifier;
  ctx.frontend_folder = config::kFrontendFolder;
  ctx.updater = {{config::kUpdateEndpoint}, config::kUpdatePublicKey, config::kWindowsInstallMode};
  ctx.package = {config::kProductName, *version, "", "Dayfold by HALVERN", "dayfold"};
  ctx.assets = embedded_assets();
  ctx.default_icon = default_window_icon(ctx.assets);
  ctx.page_scripts = page_scripts();
  ctx.grant = &page_grant();
  return ctx;
}

}  // namespace dayfold

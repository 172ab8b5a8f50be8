// Builds the application context from the build-time configuration and generated tables.
#include "app_context.hpp"

#include "page_scripts.hpp"

namespace dayfold {

Result<AppContext> build_app_context() {
  // An unparsable version ends the build before any field is filled, so a caller never receives a
  // half-built context.
  const auto version = config::parse_semver(config::kVersion);
  if (!version) return Error{"the configured version is not a Semantic Versioning version"};
  auto scripts = page_scripts();
  if (!scripts) return scripts.error();
  AppContext ctx;
  ctx.product_name = config::kProductName;
  ctx.main_executable = config::kMainExecutable;
  ctx.frontend_folder = config::kFrontendFolder;
  ctx.package = {config::kProductName, *version, "", "Dayfold by HALVERN", "dayfold"};
  // Only the grant's address is stored, so the list it points to must outlive the context.
  ctx.grant = &page_grant();
  ctx.host.identifier = config::kIdentifier;
  ctx.host.assets = embedded_assets();
  ctx.host.default_icon = default_window_icon(ctx.host.assets);
  // The scripts are moved out because the result is not read again after this.
  ctx.host.page_scripts = std::move(scripts.value());
  ctx.host.updater = {{config::kUpdateEndpoint}, config::kUpdatePublicKey,
                      config::kWindowsInstallMode};
  return ctx;
}

}  // namespace dayfold

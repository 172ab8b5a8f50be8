// What the desktop program is, fixed at build time: names, version, identifier, update
// settings and package information. Nothing here is read from disk or the environment.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "update_settings.hpp"  // generated from build settings

namespace dayfold::config {

inline constexpr std::string_view kProductName = "Dayfold";
inline constexpr std::string_view kMainExecutable = "dayfold";
// The running version, compared with the release feed; a build setting ("1.1.1" unless a
// release build sets DAYFOLD_VERSION).
inline constexpr std::string_view kVersion = update::kBuiltVersion;
// Keys the per-user folders (window state, web data) and the single-instance socket, so it
// must never change after a release.
inline constexpr std::string_view kIdentifier = "app.dayfold.desktop";
inline constexpr std::string_view kFrontendFolder = "../web";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The page's origin. The web view keys IndexedDB and local storage by origin, so the scheme
// and host name are as permanent as the identifier.
inline constexpr std::string_view kAppScheme = "dayfold";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "dayfold://app";
inline constexpr std::string_view kStartPage = "index.html";

// Settings of the update component: its feed, its minisign public key (the whole key file,
// Base64; the DAYFOLD_UPDATE_PUBKEY build setting, whose secret half signs releases) and the
// Windows installer's mode.
inline constexpr std::string_view kUpdateEndpoint = "https://dayfold.example/desktop/latest.json";
inline constexpr std::string_view kUpdatePublicKey = update::kBuiltInPublicKey;
inline constexpr std::string_view kWindowsInstallMode = "passive";

struct SemVer {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long patch = 0;
  std::string_view pre_release;
  std::string_view build;
  bool operator==(const SemVer&) const = default;
};

// Parses a Semantic Versioning 2.0.0 text; nullopt when it is not one.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

}  // namespace dayfold::config

// Where window "main" may go: its own origin stays in the window, web and mail addresses go
// to the desktop's default handler, everything else is cancelled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dayfold {

enum class Navigation {
  allow,          // load it in the window
  open_external,  // cancel it and hand the whole address to the default handler
  cancel,         // cancel it; nothing opens
};

struct AppOrigin {
  std::string_view scheme;  // the host's own scheme for the embedded files
  // The host name under which the embedded files are served over http/https, on back ends
  // that serve them that way; nullopt when they are served only under `scheme`.
  std::optional<std::string_view> http_asset_host;
};

// The address's scheme in lower case (the text before the first ":"), or "" when the
// address has no valid scheme.
std::string url_scheme(std::string_view url);

// The host of a hierarchical address ("scheme://[userinfo@]host[:port]/..."), in lower
// case and without port or brackets; "" when there is none.
std::string url_host(std::string_view url);

Navigation decide_navigation(std::string_view url, const AppOrigin& origin);

}  // namespace dayfold

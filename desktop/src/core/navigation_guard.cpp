// The navigation rule, as a pure function of the target address so it can be tested as a
// table. The address parsing is deliberately small: the web view hands over normalised URLs.
#include "navigation_guard.hpp"

#include <algorithm>
#include <cctype>

namespace dayfold {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return lower(scheme);
}

std::string url_host(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return "";
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? "" : lower(authority.substr(1, close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

Navigation decide_navigation(std::string_view url, const AppOrigin& origin) {
  const std::string scheme = url_scheme(url);
  if (scheme.empty()) return Navigation::cancel;
  // url_scheme always answers in lower case, so origin.scheme must be lower case to match.
  if (scheme == origin.scheme || scheme == "asset") return Navigation::allow;
  const bool web = scheme == "http" || scheme == "https";
  // The empty-setting check keeps http addresses that have no host from matching.
  if (web && origin.http_asset_host && !origin.http_asset_host->empty() &&
      url_host(url) == *origin.http_asset_host) {
    return Navigation::allow;
  }
  if (web || scheme == "mailto") return Navigation::open_external;
  return Navigation::cancel;
}

}  // namespace dayfold

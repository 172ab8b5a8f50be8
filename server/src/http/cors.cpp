// Origin checks and CORS headers of the API.
#include "http/cors.h"

namespace dayfold {

OriginCheck check_origin(std::string_view origin, std::string_view host,
                         const std::vector<std::string>& allowed) {
  if (origin.empty()) return OriginCheck::absent;
  for (const auto& entry : allowed) {
    if (origin == entry) return OriginCheck::allowed;
  }
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!host.empty() && origin.starts_with(scheme) &&
        equal_ignoring_case(origin.substr(scheme.size()), host)) {
      return OriginCheck::same_site;
    }
  }
  return OriginCheck::refused;
}

HeaderList cors_headers(OriginCheck check, const std::string& origin) {
  HeaderList headers{{"Vary", "Origin"}};
  // Vary goes on every answer, refused ones too, so a cache keeps one answer per origin. Same-site
  // pages need no CORS headers, so only listed origins get them.
  if (check != OriginCheck::allowed) return headers;
  headers.emplace_back("Access-Control-Allow-Origin", origin);
  // Browsers hide non-safelisted response headers from cross-origin scripts unless they are
  // exposed, so a listed page could not read Retry-After without this.
  headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
  return headers;
}

void add_preflight_headers(Response& res) {
  res.set_header("Access-Control-Allow-Methods", "POST");
  res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
  res.set_header("Access-Control-Max-Age", "600");
}

}  // namespace dayfold

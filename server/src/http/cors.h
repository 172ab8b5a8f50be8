// Which pages may call the API. The page served by this server calls it from its own origin;
// the desktop program's page (and any origin added by flag) calls it cross-origin and gets
// CORS answers naming exactly its origin, never a wildcard. Every other origin is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace dayfold {

enum class OriginCheck {
  absent,     // no Origin header: not a browser page (curl, node, the desktop's native side)
  same_site,  // the page that this server serves
  allowed,    // a listed cross-origin page
  refused,
};

// `host` is the request's Host header; origins compare exactly, host names without case.
OriginCheck check_origin(std::string_view origin, std::string_view host,
                         const std::vector<std::string>& allowed);

// Headers of every API answer: for a listed origin (CORS) and for every origin (Vary).
HeaderList cors_headers(OriginCheck check, const std::string& origin);
// Headers of a preflight answer (besides cors_headers).
void add_preflight_headers(Response& res);

}  // namespace dayfold

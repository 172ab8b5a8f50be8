// HTTPS GET on libcurl for the feed and the package: https only (redirects too), the system's
// certificate store unless a test names its own, time-outs, and the whole body in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace dayfold::update {

struct HttpOptions {
  // Empty: the system's certificate store, or the file that SSL_CERT_FILE names, as OpenSSL
  // and the curl program take it (how a test or a private network adds its own authority).
  std::string ca_file;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds timeout{900};  // the whole transfer, redirects included
  // A transfer slower than 1 KiB/s for this long is given up.
  std::chrono::seconds stall_timeout{60};
  std::size_t max_bytes = 512u << 20;  // a larger body is refused, not truncated
  int max_redirects = 5;
  std::string user_agent = "Dayfold";
};

struct HttpAnswer {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Sees each piece of the final answer's body as it arrives, in order, whatever its status
// (a caller that hashes must still check the status).
using BodyObserver = std::function<void(std::span<const std::uint8_t> piece)>;

// GETs `url` with the Accept header set to `accept`. Any status is an answer; no answer
// (refused, time-out, certificate, a redirect to another scheme, too large) is an error.
Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                            const HttpOptions& options = {},
                            const BodyObserver& observer = nullptr);

}  // namespace dayfold::update

// How API calls fail. A refusal of the caller's request is an ApiError with its status and a
// sentence the page shows unchanged; the server's own failures are ServerError values (and the
// store's StoreError) that become one readable sentence each, with the detail kept for the log.
// Which status each failure gets is decided in one place: failure_response() in http/respond.h.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace dayfold {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message, std::optional<int> retry_after_s = std::nullopt)
      : std::runtime_error(message), status_(status), retry_after_s_(retry_after_s) {}
  int status() const { return status_; }
  // Seconds after which a throttled call may be tried again (429 only).
  std::optional<int> retry_after_s() const { return retry_after_s_; }

 private:
  int status_;
  std::optional<int> retry_after_s_;
};

enum class ServerError {
  crypto,    // a password hash could not be computed
  internal,  // anything else that should not happen
};

inline std::string to_string(ServerError error) {
  switch (error) {
    case ServerError::crypto:
      return "The server could not secure your password right now. Try again later.";
    case ServerError::internal:
      return "Something went wrong on the server. Try again later.";
  }
  return "Something went wrong on the server. Try again later.";
}

// Shorthands for the common refusals.
inline ApiError bad_request(const std::string& message) {
  return ApiError(400, message);
}
inline ApiError unauthorized(const std::string& message) {
  return ApiError(401, message);
}

}  // namespace dayfold

// The one error shape and the one failure-to-answer function.
#include "http/respond.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "log_line.h"
#include "store/database.h"

namespace dayfold {
namespace {

// Seconds a client waits before trying again after a 503.
constexpr int kRetryBusyS = 1;
// Seconds to wait after a 503 when the store is unreachable; error_response also uses it for any
// 503 that has no hint of its own.
constexpr int kRetryUnavailableS = 5;

// Writes "error: <sentence> (<detail>)" to the log, so the detail reaches the log but never the
// client's answer.
void log_fault(const std::string& sentence, const char* detail) {
  log_line("error: " + sentence + " (" + detail + ")");
}

}  // namespace

Response json_response(int status, std::string json) {
  Response res = text_response(status, std::move(json), "application/json");
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

Response error_response(int status, const std::string& message, std::optional<int> retry_after_s) {
  // Error sentences may quote request headers (an Origin); bytes that are not UTF-8 become
  // U+FFFD instead of making the answer itself fail.
  const nlohmann::ordered_json body{{"error", message}};
  Response res = json_response(
      status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  // Every 503 gets a Retry-After: error_response(503, "x") sends "Retry-After: 5". Other statuses
  // get one only when a hint is passed, so a plain 404 has none.
  if (status == 503 && !retry_after_s) retry_after_s = kRetryUnavailableS;
  if (retry_after_s) res.set_header("Retry-After", std::to_string(*retry_after_s));
  return res;
}

Response failure_response(std::exception_ptr error) {
  try {
    // A null pointer throws nothing, so no handler runs and control falls through to the generic
    // 500 at the end.
    if (error) std::rethrow_exception(error);
  } catch (const ApiError& refusal) {
    return error_response(refusal.status(), refusal.what(), refusal.retry_after_s());
  } catch (const StoreFailure& failure) {
    const std::string sentence = to_string(failure.kind());
    log_fault(sentence, failure.what());
    // The client gets only the kind's sentence; failure.what() appears in the log alone.
    switch (failure.kind()) {
      case StoreError::busy:
      case StoreError::conflict:
        return error_response(503, sentence, kRetryBusyS);
      case StoreError::unavailable:
        return error_response(503, sentence, kRetryUnavailableS);
      case StoreError::failed:
      case StoreError::schema:
        return error_response(500, sentence);
    }
    // Reached only when kind() holds a value outside the cases listed above.
    return error_response(500, sentence);
  } catch (const std::exception& e) {
    // Any other exception, or a non-exception throw, is logged and then falls through to the
    // internal-error 500 below.
    log_fault(to_string(ServerError::internal), e.what());
  } catch (...) {
    log_fault(to_string(ServerError::internal), "unknown exception");
  }
  return error_response(500, to_string(ServerError::internal));
}

Response refusal_response(int status) {
  switch (status) {
    case 400:
      return error_response(400, "The request could not be read.");
    case 404:
      return error_response(404, "Not found.");
    case 413:
      return error_response(413, "The request is too large.");
    case 414:
      return error_response(414, "The request address is too long.");
    case 431:
      return error_response(431, "The request headers are too large.");
    case 501:
      return error_response(501, "The request's transfer coding is not supported.");
    case 503:
      return error_response(503, to_string(StoreError::busy), kRetryBusyS);
    // Any other status, 500 or 429 say, is answered as an internal error with status 500.
    default:
      return error_response(500, to_string(ServerError::internal));
  }
}

}  // namespace dayfold

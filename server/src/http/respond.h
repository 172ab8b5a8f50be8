// The server's one error shape and its one way from a failure to an answer: every failed call
// answers {"error": "<readable sentence>"}, and failure_response() alone decides the status,
// the sentence and the retry hint for whatever was thrown.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "http/message.h"

namespace dayfold {

// A JSON answer that no cache keeps.
Response json_response(int status, std::string json);

// {"error": message}; a retry hint becomes the Retry-After header (seconds).
Response error_response(int status, const std::string& message,
                        std::optional<int> retry_after_s = std::nullopt);

// The answer for anything a route threw: a refusal (ApiError) as it says; the store busy,
// unreachable or in a conflicting write → 503 with a retry hint, as is every 503; any other
// failure → 500. The detail of a server fault goes to the log, never to the client.
Response failure_response(std::exception_ptr error);

// The answer for a request refused before any route took it (400, 404, 413, 414, 431, 501),
// and 503 (busy, try again in a second) for a call that found no room to run.
Response refusal_response(int status);

}  // namespace dayfold

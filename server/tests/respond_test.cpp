// The one way from a failure to an answer: which status, sentence and retry hint each kind of
// failure gets, and that a server fault's detail never reaches the client.
#include "http/respond.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "store/database.h"

namespace dayfold {
namespace {

// One expected translation per row. `error` holds the thrown value, and an empty `retry_after`
// expects no Retry-After value.
struct Case {
  const char* what;
  std::exception_ptr error;
  int status;
  std::string sentence;
  std::string retry_after;
};

TEST(FailureResponse, EachFailureGetsItsStatusSentenceAndRetryHint) {
  const std::string internal = to_string(ServerError::internal);
  // ApiError keeps its own status and sentence, and a 429 with 42 gives "42". A 503 ApiError
  // without a hint gets "5". Busy and conflict store failures become 503 with "1", unavailable
  // becomes 503 with "5", and failed becomes 500 with no hint. Anything else, including a thrown
  // int, gets the internal sentence. The raw detail ("locked", "syntax error…", "vector::at…") is
  // always replaced by the kind's sentence.
  const Case cases[] = {
      {"a refusal", std::make_exception_ptr(ApiError(409, "Taken.")), 409, "Taken.", ""},
      {"a throttle", std::make_exception_ptr(ApiError(429, "Wait.", 42)), 429, "Wait.", "42"},
      {"a 503 refusal without a hint",
       std::make_exception_ptr(ApiError(503, to_string(ServerError::crypto))), 503,
       to_string(ServerError::crypto), "5"},
      {"the store busy", std::make_exception_ptr(StoreFailure(StoreError::busy, "locked")), 503,
       to_string(StoreError::busy), "1"},
      {"a conflicting write",
       std::make_exception_ptr(StoreFailure(StoreError::conflict, "UNIQUE constraint")), 503,
       to_string(StoreError::conflict), "1"},
      {"the store unreachable",
       std::make_exception_ptr(StoreFailure(StoreError::unavailable, "connection refused")), 503,
       to_string(StoreError::unavailable), "5"},
      {"a failed statement",
       std::make_exception_ptr(StoreFailure(StoreError::failed, "syntax error near SELECT")), 500,
       to_string(StoreError::failed), ""},
      {"a bug", std::make_exception_ptr(std::logic_error("vector::at out of range")), 500,
       internal, ""},
      {"something not an exception", std::make_exception_ptr(7), 500, internal, ""},
  };
  for (const auto& c : cases) {
    const Response res = failure_response(c.error);
    EXPECT_EQ(res.status, c.status) << c.what;
    // Every failure, whatever its kind, must be uncached JSON.
    EXPECT_EQ(res.header("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(res.header("Retry-After"), c.retry_after) << c.what;
    // Comparing parsed JSON ignores spacing and key order, but it still requires "error" to be the
    // only key.
    EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", c.sentence}})) << c.what;
  }
}

TEST(ErrorResponse, TextThatIsNotUtf8StillGivesValidJson) {
  // The byte 0xff is not valid UTF-8. It is expected to come back as U+FFFD (EF BF BD), so the
  // body still parses.
  const Response res = error_response(403, "Calls from http://\xff.example are not allowed.");
  EXPECT_EQ(nlohmann::json::parse(res.body)["error"],
            "Calls from http://\xef\xbf\xbd.example are not allowed.");
}

}  // namespace
}  // namespace dayfold

// Content-Type values against the one media type the API takes.
#include "http/media_type.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

// Each case expects the type to match with any letter case, with whitespace around it and with any
// parameters after a semicolon. A different subtype, a structured suffix, a list, a space inside
// the type or an empty type must not match.
TEST(MediaType, TheTypeMatchesWholeInAnyCaseWhateverItsParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=UTF-8", true},
      {"APPLICATION/JSON", true},
      {"application/json;charset=utf-8", true},
      {"  application/json ; charset=utf-8", true},
      {"application/json\t", true},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"application/json5; charset=utf-8", false},
      {"application/vnd.api+json", false},
      {"text/json", false},
      {"application/x-www-form-urlencoded", false},
      {"application/json, text/plain", false},
      {"application / json", false},
      {"application", false},
      {"", false},
      {"; charset=utf-8", false},
  };
  for (const auto& [value, matches] : cases) {
    // The value is printed between quotes so that a failure shows any leading or trailing
    // whitespace.
    EXPECT_EQ(is_media_type(value, "application/json"), matches) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace dayfold

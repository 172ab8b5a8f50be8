// DAYFOLD_NO_UPDATES: any valid text turns the update watcher off; unset or undecodable
// values leave it on.
#include "app/updates_env.hpp"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

TEST(NoUpdatesVariable, TurnsUpdatesOffForAnyValidValueAndOnlyThen) {
  const struct {
    const char* value;
    bool disabled;
  } cases[] = {
      {nullptr, false},  // not set
      {"", true},        // the empty value counts
      {"0", true},
      {"false", true},
      {"no", true},
      {"caf\u00e9 \u20b9", true},
      {"\xed\xa0\x80", false},  // an unpaired surrogate, as WTF-8
      {"\xed\xbf\xbf", false},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"abc\xe2\x82", false},       // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updates_disabled(c.value), c.disabled) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace dayfold

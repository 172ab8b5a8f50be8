// Release version order: Semantic Versioning precedence, then build metadata as a last key.
#include "core/update/version.hpp"

#include <gtest/gtest.h>

namespace dayfold::update {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(strip_leading_v(text));
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(Version, ParsesStrictSemanticVersionsOnly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.0", true},
      {"0.0.0", true},
      {"1.2.0-rc.1", true},
      {"1.2.0+7", true},
      {"1.2.0-rc.1+b.007", true},
      {"1.2.0-x-y.z-", true},
      {"1.2", false},
      {"1.2.0.4", false},
      {"01.2.0", false},
      {"1.02.0", false},
      {"1.2.00", false},
      {"1.2.0-01", false},
      {"1.2.0-", false},
      {"1.2.0+", false},
      {"1.2.0-a..b", false},
      {"1.2.0-a_b", false},
      {"v1.2.0", false},
      {" 1.2.0", false},
      {"1.2.0 ", false},
      {"", false},
      {"1.2.x", false},
      {"18446744073709551616.0.0", false},  // beyond 64 bits
      {"18446744073709551615.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(Version, LeadingVsAreRemovedBeforeParsing) {
  EXPECT_EQ(strip_leading_v("v1.2.0"), "1.2.0");
  EXPECT_EQ(strip_leading_v("vvv1.2.0"), "1.2.0");
  EXPECT_EQ(strip_leading_v("V1.2.0"), "V1.2.0");  // only a lower-case "v"
  EXPECT_EQ(strip_leading_v("1.2.0"), "1.2.0");
}

TEST(Version, WritesItselfBackWithoutTheV) {
  for (const char* text : {"1.2.0", "1.2.0-rc.1", "1.2.0+7", "10.20.30-alpha.1+b.007"}) {
    EXPECT_EQ(to_string(v(text)), text);
  }
  EXPECT_EQ(to_string(v("v1.2.0")), "1.2.0");
}

TEST(Version, OrdersByPrecedenceThenBuildMetadata) {
  // Each row: a < b.
  const struct {
    const char* a;
    const char* b;
  } ascending[] = {
      {"1.1.1-beta", "1.1.1"},  // a pre-release is older than its release
      {"1.1.1", "1.1.2"},
      {"1.1.1", "1.1.1+5"},  // build metadata counts as newer
      {"1.1.1", "v1.2.0"},
      {"1.1.9", "1.2.0"},
      {"1.9.0", "2.0.0"},
      {"1.10.0", "1.11.0"},  // numeric, not text, order
      {"2.0.0", "10.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric before alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-rc.1+9", "1.0.0"},  // precedence first, build metadata only when it is equal
      {"1.0.0+5", "1.0.0+6"},
      {"1.0.0+9", "1.0.0+10"},  // numeric build identifiers by value
      {"1.0.0+99", "1.0.0+a"},  // numeric before alphanumeric
      {"1.0.0+A", "1.0.0+a"},   // ASCII order
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0+5", "1.0.0+5.1"},  // a longer list is greater
      {"1.0.0+5.a", "1.0.0+5.a.0"},
      {"1.0.0+5.1", "1.0.0+6"},
  };
  for (const auto& c : ascending) {
    EXPECT_EQ(compare(v(c.a), v(c.b)), std::strong_ordering::less) << c.a << " < " << c.b;
    EXPECT_EQ(compare(v(c.b), v(c.a)), std::strong_ordering::greater) << c.b << " > " << c.a;
  }
  for (const char* same : {"1.1.1", "1.0.0-rc.1", "1.0.0+5.a", "1.0.0-x.7+y.8"}) {
    EXPECT_EQ(compare(v(same), v(same)), std::strong_ordering::equal) << same;
  }
  EXPECT_EQ(compare(v("v1.1.1"), v("1.1.1")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace dayfold::update

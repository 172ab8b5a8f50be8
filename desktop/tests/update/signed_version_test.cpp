// The signed-version rule over a trusted comment's fields.
#include "core/update/signed_version.hpp"

#include <gtest/gtest.h>

namespace dayfold::update {
namespace {

TEST(SignedVersion, TheSignedVersionMustBeTheOfferedOne) {
  const struct {
    const char* comment;
    const char* feed;
    bool ok;
  } cases[] = {
      {"timestamp:1\tfile:p.zip\tversion:1.2.0", "1.2.0", true},
      {"version:1.2.0", "1.2.0", true},
      {"version:v1.2.0", "1.2.0", true},  // leading "v"s removed on both sides
      {"version:1.2.0", "vv1.2.0", true},
      {"timestamp:1\tfile:p.zip", "1.2.0", true},  // no version field: accepted
      {"", "1.2.0", true},
      {"file:version:1.3.0", "1.2.0", true},  // a field must start with "version:"
      {" version:1.3.0", "1.2.0", true},
      {"version:1.3.0", "1.2.0", false},
      {"timestamp:1\tversion:1.3.0\tfile:p.zip", "1.2.0", false},
      {"version:1.2.0\tversion:1.3.0", "1.2.0", true},  // the first field counts
      {"version:1.3.0\tversion:1.2.0", "1.2.0", false},
      {"version:1.2.0+7", "1.2.0", false},  // build metadata must match too
      {"version:1.2.0+7", "1.2.0+7", true},
      {"version:1.2.0-rc.1", "1.2.0", false},
      {"version:", "1.2.0", false},
      {"version:release-7", "release-7", true},  // not versions: byte for byte
      {"version:release-7", "release-8", false},
      {"version:1.2.0 ", "1.2.0", false},
      {"VERSION:1.3.0", "1.2.0", true},  // field names are matched exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_signed_version(c.comment, c.feed).ok(), c.ok) << c.comment << " / " << c.feed;
  }
}

}  // namespace
}  // namespace dayfold::update

// Target keys: the install-kind key first, then the system-and-processor key.
#include "core/update/targets.hpp"

#include <gtest/gtest.h>

namespace dayfold::update {
namespace {

// Each system's kind key comes before its plain system-and-processor key; the vector comparison
// checks that order as well as the keys.
TEST(TargetKeys, EachSystemLooksUpItsKindKeyThenItsPlainKey) {
  const struct {
    System system;
    std::vector<std::string> keys;
  } cases[] = {
      {System::windows, {"windows-x86_64-nsis", "windows-x86_64"}},
      {System::linux, {"linux-x86_64-zip", "linux-x86_64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(target_keys(c.system), c.keys);
}

TEST(TargetKeys, ThisBuildUsesItsOwnSystem) {
#if defined(_WIN32)
  // kThisSystem follows _WIN32; every other build counts as Linux.
  EXPECT_EQ(kThisSystem, System::windows);
#else
  EXPECT_EQ(kThisSystem, System::linux);
#endif
}

}  // namespace
}  // namespace dayfold::update

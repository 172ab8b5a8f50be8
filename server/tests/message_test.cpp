// Requests as the routes see them: the path decoded from the request target.
#include "http/message.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

TEST(DecodeTargetPath, DecodesEscapesAndDropsQueryAndFragment) {
  // Escapes are decoded once only, so "%252e" becomes "%2e" and not "."; "+" stays as it is. "%00"
  // gives a real NUL byte, so that expectation is built with an explicit length of 2. A bare "%"
  // or a non-hex escape yields nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "/"},
      {"/a%20b/c.js?v=1", "/a b/c.js"},
      {"/x#top", "/x"},
      {"/%2e%2e/secret", "/../secret"},
      {"/a+b", "/a+b"},
      {"/%252e", "/%2e"},
      {"/%00", std::string("/\0", 2)},
      {"/%zz", std::nullopt},
      {"/%2", std::nullopt},
      {"/%", std::nullopt},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(decode_target_path(target), path) << target;
}

TEST(Response, SetHeaderReplacesAHeaderOfAnyCase) {
  Response res = text_response(200, "x", "text/plain");
  res.set_header("content-type", "application/json");
  // Size 1 shows that the lower-case name replaced the existing Content-Type instead of adding a
  // second header.
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace dayfold

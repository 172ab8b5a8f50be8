// The navigation rule as a table: the app's own origin stays, web and mail addresses go to
// the default handler, every other scheme is cancelled.
#include "core/navigation_guard.hpp"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

// Checks decide_navigation against tables of addresses for two AppOrigin setups, and the
// url_scheme and url_host helpers it reads addresses with. Each Case pairs one address with the
// Navigation expected for it. The first origin has no local host, so only the app's own scheme and
// "asset" stay in the page. The second origin adds a host that http and https may reach, and its
// table tries user info, ports, letter case and lookalike hosts. Each loop streams the address
// into the failure message, so a failing row names itself.
struct Case {
  const char* url;
  Navigation expected;
};

// Short aliases keep each table row on one line.
constexpr Navigation kAllow = Navigation::allow;
constexpr Navigation kOpen = Navigation::open_external;
constexpr Navigation kCancel = Navigation::cancel;

TEST(NavigationGuard, DecidesEveryRowOfTheSchemeTableOnThisHost) {
  // With no host given, http and https stay external even to "app" or localhost, as the rows below
  // expect.
  const AppOrigin origin{"dayfold", std::nullopt};
  const Case cases[] = {
      // no scheme
      {"", kCancel},
      {"index.html", kCancel},
      {":no-scheme", kCancel},
      {"1http://example.com/", kCancel},
      {"ht tp://example.com/", kCancel},
      // the app's own scheme (a reload included) and "asset"
      {"dayfold://app/index.html", kAllow},
      {"dayfold://app/index.html?add=in#x", kAllow},
      {"DayFold://app/index.html", kAllow},
      {"asset://localhost/index.html", kAllow},
      // other web hosts and mail: to the default handler
      {"https://example.com/path?q=1#frag", kOpen},
      {"http://example.com", kOpen},
      {"HTTPS://EXAMPLE.COM/", kOpen},
      {"https://app/index.html", kOpen},
      {"http://localhost:8080/", kOpen},
      {"mailto:someone@example.com?subject=Hi", kOpen},
      // everything else: cancelled, nothing opens
      {"tel:+911234567890", kCancel},
      {"file:///etc/passwd", kCancel},
      {"data:text/html,<b>x</b>", kCancel},
      {"ws://app/socket", kCancel},
      {"wss://example.com/", kCancel},
      {"javascript:alert(1)", kCancel},
      {"about:blank", kCancel},
      {"blob:dayfold://app/3f0c", kCancel},
      {"ftp://example.com/", kCancel},
  };
  for (const auto& c : cases) {
    // An address the parser cannot split into a scheme lands in the cancel rows at the top, never
    // in allow.
    EXPECT_EQ(decide_navigation(c.url, origin), c.expected) << c.url;
  }
}

TEST(NavigationGuard, AllowsTheLocalAssetHostOverHttpOnlyWhereTheBackEndServesIt) {
  const AppOrigin origin{"dayfold", "dayfold.localhost"};
  const Case cases[] = {
      {"http://dayfold.localhost/index.html", kAllow},
      {"https://dayfold.localhost/", kAllow},
      {"HTTP://DAYFOLD.LOCALHOST/", kAllow},
      {"http://dayfold.localhost:1430/", kAllow},
      {"http://user@dayfold.localhost/", kAllow},
      {"http://dayfold.localhost@example.com/", kOpen},
      {"http://dayfold.localhost.example.com/", kOpen},
      {"http://sub.dayfold.localhost/", kOpen},
      {"ws://dayfold.localhost/", kCancel},
      {"file://dayfold.localhost/etc/passwd", kCancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.url, origin), c.expected) << c.url;
  }
}

// The scheme is lowercased and keeps "+"; the host drops user info and port, is lowercased, loses
// IPv6 brackets, and is empty for a scheme without "//".
TEST(NavigationGuard, ReadsSchemeAndHostAsTheAddressParserDoes) {
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("web+app:x"), "web+app");
  EXPECT_EQ(url_scheme("no colon"), "");
  EXPECT_EQ(url_host("https://User:pw@Example.COM:443/a"), "example.com");
  EXPECT_EQ(url_host("http://[::1]:8080/"), "::1");
  EXPECT_EQ(url_host("mailto:a@b.c"), "");
}

}  // namespace
}  // namespace dayfold

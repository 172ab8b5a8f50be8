// Which client a request is counted against, with and without a trusted proxy.
#include "api/client_address.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

TEST(ClientAddress, OnlyTheNamedProxyMayNameTheClientAndOnlyByTheLastForwardedAddress) {
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* trusted_proxy;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.5", "198.51.100.1", "", "203.0.113.5"},                   // no proxy is trusted
      {"203.0.113.5", "198.51.100.1", "127.0.0.1", "203.0.113.5"},          // not from the proxy
      {"127.0.0.1", "198.51.100.1", "127.0.0.1", "198.51.100.1"},           // the proxy names it
      {"127.0.0.1", "6.6.6.6, 198.51.100.1", "127.0.0.1", "198.51.100.1"},  // earlier: the client's
      {"127.0.0.1", "6.6.6.6,198.51.100.1 ", "127.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "2001:db8::7", "127.0.0.1", "2001:db8::7"},
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},         // the header is missing
      {"127.0.0.1", "unknown", "127.0.0.1", "127.0.0.1"},  // not an address
      {"127.0.0.1", "198.51.100.1, ", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1:443", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address(c.peer, c.forwarded_for, c.trusted_proxy), c.client)
        << c.peer << " / " << c.forwarded_for << " / " << c.trusted_proxy;
  }
}

TEST(ClientAddress, ThrottlesCountAnIpv6SubscriberByItsSlash64AndMappedIpv4AsIpv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.1", "198.51.100.1"},
      {"::ffff:198.51.100.1", "198.51.100.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(throttle_client_key(address), key) << address;
}

}  // namespace
}  // namespace dayfold

// Which client a request comes from, for the throttles. Behind one reverse proxy that the
// operator names (--trust-proxy), the client is the address that proxy saw, which it puts last
// in X-Forwarded-For; anything earlier in that header was written by the client and is ignored.
// Without a trusted proxy, or for a connection from elsewhere, the client is the connection's
// peer. Addresses are compared as addresses, never as text: on a dual-stack listener an IPv4
// peer arrives IPv4-mapped (::ffff:127.0.0.1) and is that IPv4 address. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dayfold {

// The client's address: the last entry of `forwarded_for` when `peer` is `trusted_proxy` (not
// empty) and that entry is an IP address; `peer` otherwise. An IP address comes back in its
// one spelling (canonical_address).
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxy);

// True for an IPv4 or IPv6 address in text form.
bool is_ip_address(std::string_view text);

// One spelling per address: an IPv4-mapped IPv6 address as its IPv4 address, any other as
// inet_ntop writes it ("2001:db8::1"); nothing for text that is no IP address.
std::optional<std::string> canonical_address(std::string_view text);

// True when both are IP addresses and the same one, however each is written.
bool same_address(std::string_view a, std::string_view b);

// The key under which a client's attempts are counted: an IPv4 address as it is (also when
// written as an IPv4-mapped IPv6 one); an IPv6 address by its /64, the block one subscriber
// usually holds; anything else as it is.
std::string throttle_client_key(std::string_view address);

}  // namespace dayfold

// Client addresses with inet_pton/inet_ntop, so that every spelling of one address counts once.
#include "api/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "text.h"

namespace dayfold {
namespace {

// An address's 16 bytes, IPv4 ones (and IPv4-mapped ones) as IPv4-mapped IPv6.
std::optional<std::array<unsigned char, 16>> address_bytes(std::string_view text) {
  // A string_view is not NUL-terminated, so it is copied for inet_pton. Text that is too long to
  // be an address is rejected before the copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  if (inet_pton(AF_INET, copy.c_str(), bytes.data() + 12) != 1) return std::nullopt;
  bytes[10] = bytes[11] = 0xff;
  return bytes;
}

bool is_mapped_ipv4(const std::array<unsigned char, 16>& bytes) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

std::string address_text(const std::array<unsigned char, 16>& bytes) {
  char text[INET6_ADDRSTRLEN];
  if (is_mapped_ipv4(bytes)) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace

bool is_ip_address(std::string_view text) {
  return address_bytes(text).has_value();
}

std::optional<std::string> canonical_address(std::string_view text) {
  const auto bytes = address_bytes(text);
  if (!bytes) return std::nullopt;
  return address_text(*bytes);
}

bool same_address(std::string_view a, std::string_view b) {
  const auto first = address_bytes(a);
  const auto second = address_bytes(b);
  return first && second && *first == *second;
}

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxy) {
  const std::string from = canonical_address(peer).value_or(std::string(peer));
  // same_address is false when trusted_proxy is empty or no address, so the header is then
  // ignored.
  if (!same_address(peer, trusted_proxy)) return from;
  const auto comma = forwarded_for.rfind(',');
  const auto last = trim_blanks(comma == std::string_view::npos ? forwarded_for
                                                                : forwarded_for.substr(comma + 1));
  return canonical_address(last).value_or(from);
}

std::string throttle_client_key(std::string_view address) {
  auto bytes = address_bytes(address);
  // IPv4 addresses, and text that is no address, as they are.
  if (!bytes || is_mapped_ipv4(*bytes))
    return canonical_address(address).value_or(std::string(address));
  // Zeroing bytes 8 to 15 keeps the /64 prefix: "2001:db8::1" becomes "2001:db8::/64".
  std::fill(bytes->begin() + 8, bytes->end(), 0);
  return address_text(*bytes) + "/64";
}

}  // namespace dayfold

// Client addresses with inet_pton/inet_ntop, so that every spelling of one address counts once.
#include "api/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "text.h"

namespace dayfold {

bool is_ip_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string copy(text);
  unsigned char bytes[16];
  return inet_pton(AF_INET, copy.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxy) {
  if (trusted_proxy.empty() || peer != trusted_proxy) return std::string(peer);
  const auto comma = forwarded_for.rfind(',');
  const auto last = trim_blanks(comma == std::string_view::npos ? forwarded_for
                                                                : forwarded_for.substr(comma + 1));
  return is_ip_address(last) ? std::string(last) : std::string(peer);
}

std::string throttle_client_key(std::string_view address) {
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return std::string(address);
  const std::string copy(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return copy;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace dayfold

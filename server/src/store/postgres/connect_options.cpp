// Host lists as libpq reads them: `host`, `hostaddr` and `port` are comma-separated lists;
// with `hostaddr` given its count decides the number of hosts, an empty entry falls back to
// the `host` entry, and a single port applies to every host.
#include "store/postgres/connect_options.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string_view>

#include "store/database.h"
#include "store/postgres/host_lookup.h"

namespace dayfold {
namespace {

// Splits on every comma and keeps empty entries, as libpq counts them: "a,,b" gives three items
// with an empty middle one, and "a," gives "a" and "". Empty text gives no items at all.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no comma left, npos as the length takes the rest of the text.
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::string join_list(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += items[i];
  }
  return text;
}

// As libpq tells a socket folder (or an abstract socket) from a host.
bool is_socket_path(const std::string& host) {
  return host.starts_with('/') || host.starts_with('@');
}

// libpq's defaults (its environment variables, the user's name): read at most once per
// connect, as they cost a look-up of the user.
std::vector<std::pair<std::string, std::string>> libpq_defaults() {
  std::vector<std::pair<std::string, std::string>> values;
  // A null result leaves the list empty, so effective() then finds no default at all.
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (auto* o = defaults; o->keyword; ++o) {
      if (o->val) values.emplace_back(o->keyword, o->val);
    }
    PQconninfoFree(defaults);
  }
  return values;
}

}  // namespace

ConnectOptions::ConnectOptions(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (!parsed) {
    std::string message = error ? error : "out of memory";
    PQfreemem(error);
    // Trailing newlines and blanks are cut so that the message fits on one log line.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    throw StoreFailure(StoreError::unavailable, message);
  }
  for (auto* o = parsed; o->keyword; ++o) {
    // Options the URL leaves unset are not stored, so effective() falls through to the defaults
    // for them.
    if (o->val) options_.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(parsed);
}

std::string ConnectOptions::effective(const std::string& key) const {
  for (const auto& [k, v] : options_) {
    // An empty value in the URL also counts as unset: with host= empty and a default of "db", the
    // result is "db". A default is returned even when it is empty.
    if (k == key && !v.empty()) return v;
  }
  if (!defaults_) defaults_ = libpq_defaults();
  for (const auto& [k, v] : *defaults_) {
    if (k == key) return v;
  }
  return {};
}

// Replaces a key in place, keeping its position, or appends it when it is new.
void ConnectOptions::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : options_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  options_.emplace_back(key, value);
}

std::optional<int> ConnectOptions::connect_timeout() const {
  const std::string value = effective("connect_timeout");
  if (value.empty()) return std::nullopt;
  // Text that is not a number reads as 0, which connect_deadline() treats as no limit.
  return std::atoi(value.c_str());
}

void ConnectOptions::resolve_hosts(std::optional<Deadline> until) {
  const auto hosts = split_list(effective("host"));
  const auto addresses = split_list(effective("hostaddr"));
  const auto ports = split_list(effective("port"));
  const size_t count = addresses.empty() ? hosts.size() : addresses.size();
  // A count libpq refuses is left for libpq to report.
  if (!addresses.empty() && !hosts.empty() && hosts.size() != count) return;
  // One port serves every host; otherwise there must be one port per host.
  if (ports.size() > 1 && ports.size() != count) return;

  std::vector<std::string> names;
  std::vector<size_t> looked_up(count, SIZE_MAX);
  for (size_t i = 0; i < count; ++i) {
    const std::string host = i < hosts.size() ? hosts[i] : std::string();
    const std::string address = i < addresses.size() ? addresses[i] : std::string();
    if (!address.empty() || host.empty() || is_socket_path(host) || is_numeric_host(host)) continue;
    looked_up[i] = names.size();
    names.push_back(host);
  }
  if (names.empty()) return;
  const auto found = look_up_hosts(names, until);

  // The lists are rebuilt in parallel: a name with addresses x and y gives two entries that share
  // its host name (and its own port, where there is one per host).
  std::vector<std::string> new_hosts, new_addresses, new_ports, errors;
  const auto add = [&](size_t i, const std::string& address) {
    new_hosts.push_back(i < hosts.size() ? hosts[i] : std::string());
    new_addresses.push_back(address);
    if (ports.size() > 1) new_ports.push_back(ports[i]);
  };
  for (size_t i = 0; i < count; ++i) {
    if (looked_up[i] == SIZE_MAX) {
      add(i, i < addresses.size() ? addresses[i] : std::string());
      continue;
    }
    const HostAddresses& result = found[looked_up[i]];
    // A name with no address adds nothing, only its reason, which is used if no host remains.
    if (result.addresses.empty()) errors.push_back(result.error);
    for (const auto& address : result.addresses) add(i, address);
  }
  if (new_hosts.empty()) {
    std::string message;
    for (const auto& e : errors) message += (message.empty() ? "" : "; ") + e;
    throw StoreFailure(StoreError::unavailable, message);
  }
  set("host", join_list(new_hosts));
  set("hostaddr", join_list(new_addresses));
  // A single port is left as it was and still applies to every new entry.
  if (ports.size() > 1) set("port", join_list(new_ports));
}

// The pointers point into options_ and end with nullptr; they stay valid only until set() changes
// options_.
std::vector<const char*> ConnectOptions::keys() const {
  std::vector<const char*> keys;
  for (const auto& option : options_) keys.push_back(option.first.c_str());
  keys.push_back(nullptr);
  return keys;
}

std::vector<const char*> ConnectOptions::values() const {
  std::vector<const char*> values;
  for (const auto& option : options_) values.push_back(option.second.c_str());
  values.push_back(nullptr);
  return values;
}

}  // namespace dayfold

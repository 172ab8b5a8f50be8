// What libpq is given to connect: the URL's options as libpq itself parses them, with every
// host name looked up beforehand within the connect's deadline (libpq's own look-up blocks with
// no end) and handed over as `hostaddr` beside its `host`, so that TLS, the password file and
// the messages still go by the name. Unix sockets, numeric hosts and hosts given with a
// `hostaddr` need no look-up and stay as they are; a name with several addresses becomes one
// host entry per address, tried in the resolver's order as libpq would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace dayfold {

class ConnectOptions {
 public:
  // Parses `url` (a postgres:// URL or key=value text). Throws StoreFailure (unavailable)
  // with libpq's message when it cannot be read.
  explicit ConnectOptions(const std::string& url);

  // The connect time-out in seconds as libpq reads it (from the URL, else PGCONNECT_TIMEOUT);
  // nothing when neither sets one.
  std::optional<int> connect_timeout() const;

  // Looks up the host names, waiting until `until` at most. A name that did not resolve (in
  // time) is left out while another host remains; throws StoreFailure (unavailable) saying
  // why when none does.
  void resolve_hosts(std::optional<Deadline> until);

  // Parallel lists for PQconnectStartParams (with expand_dbname 0); valid while this lives.
  std::vector<const char*> keys() const;
  std::vector<const char*> values() const;

 private:
  // The option's value: the URL's, else libpq's default (its environment variables).
  std::string effective(const std::string& key) const;
  void set(const std::string& key, const std::string& value);

  std::vector<std::pair<std::string, std::string>> options_;
  // libpq's defaults, read when an option is first missing from the URL.
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> defaults_;
};

}  // namespace dayfold

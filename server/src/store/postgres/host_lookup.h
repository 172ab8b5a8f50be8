// Looking up the database's host names within a deadline. getaddrinfo has no time-out a caller
// sets (a resolver that does not answer holds it for its own retries, often half a minute), so
// each look-up runs on a thread of its own and the caller waits until its deadline at most. A
// look-up that ends late ends on its own thread, in memory it shares with no one who left. A
// name whose look-up began less than a second ago waits for that one rather than starting
// another, so a resolver that never answers holds about one thread per name and second of its
// own time-out, while a resolver that answers again is asked afresh within a second.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace dayfold {

struct HostAddresses {
  std::vector<std::string> addresses;  // numeric (IPv4 or IPv6), in the resolver's order
  std::string error;                   // when there are none: why, as one sentence
};

// Looks the names up side by side, one result per name in the same order. Waits until every
// look-up has ended or until `until` (none: without limit); once one name has addresses, for at
// most half of the time then left, so that a slow name among several leaves time to connect to
// the others. Throws StoreFailure (unavailable) when a look-up cannot be started.
std::vector<HostAddresses> look_up_hosts(const std::vector<std::string>& names,
                                         std::optional<Deadline> until);

// True for an IPv4 or IPv6 address in numeric form: it needs no look-up.
bool is_numeric_host(const std::string& host);

}  // namespace dayfold

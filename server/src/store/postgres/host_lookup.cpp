// Look-ups on detached threads, shared through one process-wide table that is never destroyed:
// a thread may finish after main has returned.
#include "store/postgres/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "store/database.h"

namespace dayfold {
namespace {

using Clock = std::chrono::steady_clock;

// A look-up of a name younger than this is shared by the callers that come meanwhile.
constexpr auto kShareWithin = std::chrono::seconds(1);

struct Lookup {
  std::string name;
  Clock::time_point started;
  // Set once, under the table's mutex, by the look-up's thread.
  bool done = false;
  HostAddresses result;
};

struct Table {
  std::mutex mutex;
  std::condition_variable ended;
  // The newest look-up of each name still running.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> newest;
};

Table& table() {
  static Table* const shared = new Table;  // never destroyed: see the file's head
  return *shared;
}

HostAddresses resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  HostAddresses result;
  if (status != 0) {
    const char* why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    result.error = "could not translate host name \"" + name + "\" to address: " + why;
    return result;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST))
      continue;
    if (std::find(result.addresses.begin(), result.addresses.end(), text) == result.addresses.end())
      result.addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (result.addresses.empty()) {
    result.error = "host name \"" + name + "\" has no address to connect to";
  }
  return result;
}

// On the look-up's own thread: everything it touches lives as long as it does.
void run(const std::shared_ptr<Lookup>& lookup) {
  HostAddresses result = resolve(lookup->name);
  Table& t = table();
  {
    std::lock_guard lock(t.mutex);
    lookup->result = std::move(result);
    lookup->done = true;
    const auto found = t.newest.find(lookup->name);
    if (found != t.newest.end() && found->second == lookup) t.newest.erase(found);
  }
  t.ended.notify_all();
}

// The running look-up of `name` to wait for: a young one already running, else a new one.
// Called with the table's mutex held.
std::shared_ptr<Lookup> lookup_of(Table& t, const std::string& name) {
  const auto now = Clock::now();
  const auto found = t.newest.find(name);
  if (found != t.newest.end() && now - found->second->started < kShareWithin) {
    return found->second;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  lookup->started = now;
  try {
    std::thread([lookup] { run(lookup); }).detach();
  } catch (const std::system_error& e) {
    throw StoreFailure(StoreError::unavailable,
                       "could not start looking up host name \"" + name + "\": " + e.what());
  }
  t.newest[name] = lookup;
  return lookup;
}

}  // namespace

std::vector<HostAddresses> look_up_hosts(const std::vector<std::string>& names,
                                         std::optional<Deadline> until) {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  std::vector<std::shared_ptr<Lookup>> lookups;
  lookups.reserve(names.size());
  for (const auto& name : names) lookups.push_back(lookup_of(t, name));
  std::optional<Deadline> enough;
  for (;;) {
    const bool all =
        std::all_of(lookups.begin(), lookups.end(), [](const auto& l) { return l->done; });
    if (all) break;
    const bool some = std::any_of(lookups.begin(), lookups.end(), [](const auto& l) {
      return l->done && !l->result.addresses.empty();
    });
    if (some && until && !enough) {
      const auto now = Clock::now();
      enough = *until > now ? now + (*until - now) / 2 : now;
    }
    const auto limit = enough ? enough : until;
    if (!limit) {
      t.ended.wait(lock);
      continue;
    }
    if (Clock::now() >= *limit) break;
    t.ended.wait_until(lock, *limit);
  }
  std::vector<HostAddresses> results;
  results.reserve(lookups.size());
  for (const auto& lookup : lookups) {
    if (lookup->done) {
      results.push_back(lookup->result);
    } else {
      results.push_back(
          {{}, "the database host name \"" + lookup->name + "\" did not resolve in time"});
    }
  }
  return results;
}

bool is_numeric_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace dayfold

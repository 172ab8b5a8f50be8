// How much work the server takes on at once, side by side: the threads that serve connections
// (they only read, write and route), the pool that hashes passwords, the pool that calls the
// database, their fair queues and deadlines, the bounds on what one client address or one
// account may hold of them, and the memory of all bodies being read (a share of it per client
// address). Everything past a bound is answered 503 with Retry-After at once. Connections
// themselves are bounded by the process's descriptors: a reserve stays with the server, and one
// client address holds a small share of the rest, so that no client can take every connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/work_pool.h"

namespace dayfold {

struct Capacity {
  size_t connection_threads;
  // Argon2id takes one core for a few tens of milliseconds: half the cores, so that hashing
  // never starves the rest. One client runs at most two hashing calls at once; the rest wait
  // their turn in the fair queue (a burst of sign-ins behind one address still gets answers).
  PoolLimits hashing;
  // In either pool, one client address's calls without a session hold places of that address
  // from their accepted head to their answer: as many as the pool's queue, so that the users
  // behind one address (a carrier's NAT) fit.
  // One thread per database connection; each call holds at most one connection at a time.
  // Client addresses take turns, and within one its accounts and its own calls (token checks,
  // calls without a session). The accounts of one address run at most four calls at once (a
  // quarter of the threads on more than 8 cores), as one account does: the database serves one
  // writer at a time, so an address running more would only stand before the others at its
  // lock, and every call of another address that comes finds a thread. One account's calls, and
  // one address's own calls, run four at a time; an account keeps up to 8 more waiting. An
  // account's running and waiting calls together are also its places: a call holds one from its
  // accepted head (a signed-in call once its token is checked) to its answer, its body being
  // read included, so that one account holds at most 12 bodies.
  PoolLimits database;
  // The memory all bodies being read may take together (--body-memory), and one client
  // address's share of it (body_share_for).
  std::uint64_t body_memory = std::uint64_t{256} * 1024 * 1024;
  std::uint64_t body_memory_per_client = std::uint64_t{64} * 1024 * 1024;
  // Database connections: the database pool's threads plus the hashing pool's (the account
  // calls that hash also read and write a little before and after).
  size_t database_connections;
  // Connections of one client address at once (--max-connections-per-client); 0: a share of
  // the descriptor limit (connection_limits_for).
  size_t connections_per_client = 0;
  // The peer whose connections are not counted per client (--trust-proxy): the one proxy in
  // front of the server carries every client's connections, and its own limits apply to them.
  std::string trusted_proxy;
  // A body refused before it was read (its answer given from the head) is read and dropped,
  // so that its client gets the answer, for at most this long from its head in all.
  std::chrono::milliseconds drain_time{60'000};
};

// What the connections may hold of the process's descriptors.
struct ConnectionLimits {
  std::uint64_t descriptors;  // the process's limit (RLIMIT_NOFILE)
  // Kept for the server itself: database connections, files being sent, mail, the log.
  std::uint64_t reserve;
  size_t total;       // connections at once, every client together
  size_t per_client;  // connections at once from one client address
};

// The limits for `descriptors` (the process's descriptor limit) and `database_connections`
// (all the process opens, the upkeep's included). The reserve is 64 descriptors plus 3 for
// each database connection (SQLite opens the database, its WAL and its shared memory), but never
// more than a quarter of the limit; the rest is for connections. One client address gets a
// sixteenth of that, at least 8, unless `per_client` (the flag, when not 0) says otherwise:
// at the usual limits (65,536 descriptors and more) that is thousands, room for a shop's or a
// carrier's many users behind one address, while 16 clients at their cap still fit.
inline ConnectionLimits connection_limits_for(std::uint64_t descriptors,
                                              size_t database_connections, size_t per_client) {
  ConnectionLimits limits{};
  limits.descriptors = descriptors;
  limits.reserve =
      std::min<std::uint64_t>(64 + 3 * std::uint64_t{database_connections}, descriptors / 4);
  const std::uint64_t total = descriptors - limits.reserve;
  limits.total = static_cast<size_t>(std::min<std::uint64_t>(total, SIZE_MAX));
  limits.per_client =
      per_client ? per_client : std::max<size_t>(8, static_cast<size_t>(limits.total / 16));
  return limits;
}

// One client address's share of the body memory `budget`: a quarter of it, so that one address
// never holds what the others need, but never less than two whole syncs (16 MiB), so that a
// small budget still takes one address's largest call.
inline std::uint64_t body_share_for(std::uint64_t budget) {
  return std::max<std::uint64_t>(budget / 4, std::uint64_t{16} * 1024 * 1024);
}

inline Capacity capacity_for(unsigned cores) {
  using std::chrono::milliseconds;
  const size_t n = std::max(cores, 1u);
  Capacity c{};
  c.connection_threads = std::max<size_t>(2, n / 2);
  // Password calls are all of a client's own lane (none waits in an account's).
  c.hashing = PoolLimits{std::max<size_t>(2, n / 2), 64, 2, 0, milliseconds(10'000)};
  const size_t db_threads = std::max<size_t>(8, 2 * n);
  c.database = PoolLimits{db_threads, 4 * db_threads, 4, 8, milliseconds(10'000)};
  c.database.per_client = std::max<size_t>(4, db_threads / 4);
  c.database_connections = db_threads + c.hashing.threads;
  return c;
}

}  // namespace dayfold

// How much work the server takes on at once, side by side: the threads that serve connections
// (they only read, write and route), the pool that hashes passwords, the pool that calls the
// database, their queues and deadlines, the bounds on what one client or one account may hold
// of them (a lane each), and the memory of all bodies being read. Everything past a bound is
// answered 503 with Retry-After at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/work_pool.h"

namespace dayfold {

struct Capacity {
  size_t connection_threads;
  // Argon2id takes one core for a few tens of milliseconds: half the cores, so that hashing
  // never starves the rest. One client runs at most two hashing calls at once; up to 32 more
  // wait their turn (a burst of sign-ins behind one address still gets answers).
  PoolLimits hashing;
  // One thread per database connection; each call holds at most one connection at a time.
  // One client's or one account's calls run four at a time, with up to 8 more waiting; a
  // token check is a call of its client's lane, so one client's checks never fill the queue.
  // A lane's running and waiting calls together are also its places: a call holds one from
  // its accepted head (or its token check) to its answer, its body being read included, and
  // a token check holds its client's from the head until the check is done.
  PoolLimits database;
  // The memory all bodies being read may take together (--body-memory).
  std::uint64_t body_memory = std::uint64_t{256} * 1024 * 1024;
  // Database connections: the database pool's threads plus the hashing pool's (the account
  // calls that hash also read and write a little before and after).
  size_t database_connections;
};

inline Capacity capacity_for(unsigned cores) {
  using std::chrono::milliseconds;
  const size_t n = std::max(cores, 1u);
  Capacity c{};
  c.connection_threads = std::max<size_t>(2, n / 2);
  c.hashing = PoolLimits{std::max<size_t>(2, n / 2), 64, 2, 32, milliseconds(10'000)};
  const size_t db_threads = std::max<size_t>(8, 2 * n);
  c.database = PoolLimits{db_threads, 4 * db_threads, 4, 8, milliseconds(10'000)};
  c.database_connections = db_threads + c.hashing.threads;
  return c;
}

}  // namespace dayfold

// The connection layer (Boost.Beast over Asio): every connection is an object on an event loop,
// not a thread, so slow or idle clients cost a socket and a small buffer, never a worker. Each
// request's head must arrive whole within a deadline and a size limit; the routes decide from
// the head alone; a body is read only when its route takes it, within the route's limit;
// files are streamed. The connection threads only read, write and route: a route's calls that
// may wait (database, password hashing) run on bounded pools (http/work_pool.h), and a pool
// without room answers 503 at once, so static files and new connections never wait for them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/capacity.h"
#include "http/listener.h"
#include "http/message.h"

namespace dayfold {

struct ServerHooks {
  Router route;
  // The answer for an exception thrown by a route, its admit or its handler.
  std::function<Response(std::exception_ptr)> failure;
  // The answer for a request the connection layer refuses (400, 413, 431, 501), and 503 for a
  // call that found no room in its pool or waited past its deadline there.
  std::function<Response(int status)> refusal;
};

class HttpServer {
 public:
  // Each connection thread runs an event loop with its share of the connections; the pools run
  // the routes' calls. Serves the connections of `listener`, within limits derived from the
  // process's descriptor limit (raised to its hard limit first).
  HttpServer(ServerHooks hooks, const Capacity& capacity, Listener listener);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const ConnectionLimits& limits() const;
  // Serves until stop().
  void run();
  // Stops accepting and ends every connection; safe from any thread, also before run().
  void stop();
  // The database pool's calls now: running, queued, and waiting in their lanes.
  WorkPool::Stats database_calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dayfold

// Connections on Boost.Beast. A connection's life, read top to bottom in Connection: wait for a
// request (idle: one that may be shed to make room, until its first byte) → read a head
// (deadline, size limit) → route it → maybe admit (the token check, on the database pool) →
// take the call's place and its share of the body memory → read the body in slices within the
// route's limit → handle (the route's pool) → write the answer, each slice within a deadline →
// next request, or drain / close. Each connection thread runs an event loop of its own with its
// share of the connections and never blocks; a pool thread never touches a connection's stream:
// it posts the answer (or "read the body now") to the connection's own executor. What a client
// may hold, and when a newcomer may take an idle connection's place, is http/admission.h's; the
// order in which calls run is the pools' fair queue. A pool without room, a call without a
// place, a body past the body memory, or a call that waited past its deadline are answered 503
// with Retry-After. A call's deadline starts when its work is ready: the token check's when the
// head is in, the handling's when the body is. A small body that came with its head is admitted
// and handled in one trip to the pool. Answers given before a body was read leave that body to
// be dropped: a declared length up to kDrainLimit is read and discarded so the client gets its
// answer on a live connection, until the drain time after its head at most (however slowly it
// comes); anything larger, or a chunked body past its limit, is answered and the connection
// closed after a short linger. A stop answers every call still waiting 503, lets running calls
// write their answers, and ends every connection within kStopGrace.
// Before a connection is served it takes a place: one client address holds at most its share
// of the connections, and all of them together leave the server a reserve of descriptors. Past
// the client's share a connection is closed at once; past the total it takes the place of the
// oldest idle connection if that one, told on its own executor, is still idle and closes, and is
// closed at once otherwise. An accept that fails for want of descriptors closes the oldest idle
// connections too; these refusals are logged at most once a minute each, with a count of the
// rest.
#include "http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/errc.hpp>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "api/client_address.h"
#include "http/admission.h"
#include "http/transfer_coding.h"
#include "log_line.h"

namespace dayfold {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The whole head of a request, waiting for it included, must arrive within this.
constexpr auto kHeadTimeout = 10s;
// The whole body of a request must arrive within this (8 MiB at 140 KB/s).
constexpr auto kBodyTimeout = 60s;
// Each slice of an answer must be taken by the client within this.
constexpr auto kWriteTimeout = 30s;
// The request line and every header together.
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// A refused request's declared body up to this size is read and dropped (within the drain
// time): half again the largest body a route takes (a sync's 8 MiB), so that a client whose
// sync is somewhat too large still reads its 413 rather than a reset. Past it no client of this
// server is sending, and the connection is closed after the linger.
constexpr std::uint64_t kDrainLimit = 12 * 1024 * 1024;
// After an answer that ends the connection, at most this much more is read and dropped, for at
// most kLingerTimeout, so that the client still reading its request gets the answer, not a reset.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kSliceSize = 64 * 1024;
// An idle connection holds no buffer; its first read takes at most this much.
constexpr std::size_t kFirstRead = 1024;
// Once stopping, the connections still busy (running calls writing their answers) get this
// long before the loops end; what is left then is closed.
constexpr auto kStopGrace = 3s;
// The refusals of connections are logged at most this often, each kind.
constexpr auto kRefusalLogInterval = 60s;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// True for a malformed request, as against a connection that closed or timed out.
bool is_protocol_error(const beast::error_code& ec) {
  static const auto& category = make_error_code(bhttp::error::bad_target).category();
  return ec && ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

// What the connection does once an answer is written.
enum class After { next, drain, close };

// Where a connection is in its request, for what a stop does to it.
enum class Phase { head, body, call, answer, drain, linger };

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

class Connection;

// A log line for something that may happen thousands of times a second: at most one a
// minute, which tells how many more came since the last.
class OccasionalLog {
 public:
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < kRefusalLogInterval) {
      ++unlogged_;
      return;
    }
    log_line(unlogged_
                 ? line + " (and " + std::to_string(unlogged_) + " more since the last such line)"
                 : line);
    logged_ = true;
    last_ = now;
    unlogged_ = 0;
  }

 private:
  std::mutex mutex_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t unlogged_ = 0;
};

struct Shared {
  ServerHooks hooks;
  std::atomic<bool> stopping{false};
  // Owned by HttpServer::Impl, which ends them before the loops their jobs post to.
  WorkPool* hashing = nullptr;
  WorkPool* database = nullptr;
  // Each call holds a place from its accepted head to its answer (see CallPlaces), so the
  // bodies in memory of one account, and the calls of one client address, are bounded too.
  CallPlaces hashing_places;
  CallPlaces database_places;
  BodyMemory body_memory;
  ConnectionPlaces connection_places;
  IdleList<Connection> idle;
  const std::chrono::steady_clock::duration drain_time;
  const std::string trusted_proxy;

  Shared(ServerHooks h, const Capacity& capacity, const ConnectionLimits& limits)
      : hooks(std::move(h)),
        hashing_places(capacity.hashing.queue,
                       capacity.hashing.per_lane + capacity.hashing.lane_waiting),
        database_places(capacity.database.queue,
                        capacity.database.per_lane + capacity.database.lane_waiting),
        body_memory(capacity.body_memory, capacity.body_memory_per_client),
        connection_places(limits.total, limits.per_client),
        drain_time(capacity.drain_time),
        trusted_proxy(capacity.trusted_proxy) {}
  WorkPool& pool(Route::Work work) { return work == Route::Work::hashing ? *hashing : *database; }
  CallPlaces& places(Route::Work work) {
    return work == Route::Work::hashing ? hashing_places : database_places;
  }

  // The live connections, so that a stop reaches each. Once stopping, the last one to end
  // ends the loops.
  using Entry = std::list<std::weak_ptr<Connection>>::iterator;
  Entry enter(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    return connections.insert(connections.end(), std::move(connection));
  }
  void leave(Entry entry) {
    std::lock_guard lock(mutex);
    connections.erase(entry);
    if (stopping && connections.empty()) end_loops();
  }
  // The connections alive now; the loops end here when there are none.
  std::vector<std::shared_ptr<Connection>> live() {
    std::vector<std::shared_ptr<Connection>> alive;
    std::lock_guard lock(mutex);
    for (const auto& weak : connections) {
      if (auto connection = weak.lock()) alive.push_back(std::move(connection));
    }
    if (connections.empty()) end_loops();
    return alive;
  }
  // Stops every loop, once; HttpServer::Impl sets how (and forbids it while it ends).
  void end_loops() {
    if (!loops_ended.exchange(true) && stop_loops) stop_loops();
  }
  std::function<void()> stop_loops;
  std::atomic<bool> loops_ended{false};

  // Ends up to `count` of the oldest idle connections (each on its own executor, unless bytes
  // came meanwhile); gives how many were chosen.
  size_t shed_idle(size_t count);

 private:
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> connections;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `place` is the connection's among all, `remote` its peer's address.
  Connection(tcp::socket socket, Shared& shared, ConnectionPlaces::Place place, std::string remote)
      : stream_(std::move(socket)),
        shared_(shared),
        place_of_connection_(std::move(place)),
        buffer_(kHeaderLimit + kSliceSize),
        remote_(std::move(remote)) {}
  ~Connection() {
    if (idle_mark_) shared_.idle.leave(idle_mark_);
    if (entry_) shared_.leave(*entry_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    entry_ = shared_.enter(weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // On the connection's executor once the server stops: a connection waiting for a head ends;
  // one reading a body is answered 503 (in on_slice, or in read_slice when the stop came while
  // its next read was still to start); one dropping the body of a request it answered lingers
  // instead; a call waiting for a pool is answered by the pool; an answer being written or a
  // linger goes on.
  void on_stop() {
    switch (phase_) {
      case Phase::head:
      case Phase::body:
      case Phase::drain:
        stream_.cancel();
        return;
      case Phase::call:
      case Phase::answer:
      case Phase::linger:
        return;
    }
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  // On the connection's executor, when it was chosen to make room: ends it if it is still in
  // the wait it was chosen in (`mark`) and no byte has come since (none read, none waiting to
  // be), and gives its place to the one it made room for; nothing when it goes on.
  std::optional<ConnectionPlaces::Place> shed(std::uint64_t mark) {
    beast::error_code ec;
    if (idle_mark_ != mark || stream_.socket().available(ec) != 0 || ec) return std::nullopt;
    idle_mark_ = 0;
    auto place = std::exchange(place_of_connection_, std::nullopt);
    close();
    return place;
  }

 private:
  // ---- the head -------------------------------------------------------------------------
  // Waits for a request: with nothing of it received, the connection is idle (one that may be
  // shed to make room) until its first bytes come.
  void read_head() {
    phase_ = Phase::head;
    if (shared_.stopping) return close();
    slice_ = {};
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // each route sets its own, checked while reading
    route_ = Route{};
    request_ = Request{};
    stream_.expires_after(kHeadTimeout);
    if (buffer_.size() != 0) return read_rest_of_head();
    buffer_.shrink_to_fit();
    idle_mark_ = shared_.idle.enter(weak_from_this());
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_first_bytes(ec, n);
                            });
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    if (idle_mark_) shared_.idle.leave(std::exchange(idle_mark_, 0));
    if (ec || shared_.stopping) return close();  // closed, reset, timed out, stopped or shed
    buffer_.commit(n);
    read_rest_of_head();
  }

  void read_rest_of_head() {
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    head_at_ = std::chrono::steady_clock::now();
    if (ec == bhttp::error::header_limit) return refuse(431, After::close);
    if (is_protocol_error(ec)) return refuse(400, After::close);
    if (ec) return close();  // closed, reset, timed out or stopped: nobody to answer
    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    request_.remote_addr = remote_;
    for (const auto& field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keep_alive_ = head.keep_alive();
    version_ = head.version();
    if (shared_.stopping) return refuse(503, unread_body());
    const auto path = decode_target_path(head.target());
    if (!path) return refuse(400, unread_body());
    request_.path = *path;
    if (!is_supported_transfer_coding(request_.headers)) return refuse(501, After::close);

    try {
      route_ = shared_.hooks.route(request_);
    } catch (...) {
      return send(shared_.hooks.failure(std::current_exception()), unread_body());
    }
    if (route_.answer) return send(std::move(*route_.answer), unread_body());
    // A small body that came with its head: admitted and handled in one trip to the pool.
    if (body_is_buffered() && (!route_.admit || route_.work == Route::Work::database)) {
      return call();
    }
    if (route_.admit) return admit_then_read_body();
    read_body();
  }

  // How to leave the body of a request that was answered without it.
  After unread_body() const {
    if (parser_->is_done()) return After::next;
    const auto length = parser_->content_length();
    return length && *length <= kDrainLimit ? After::drain : After::close;
  }

  // ---- the place ------------------------------------------------------------------------
  // Whose call this is in the pools: its client address, and its lane there (an account's
  // once the token is checked; the client's own calls otherwise).
  Flow flow() const { return Flow{route_.client, route_.lane ? route_.lane() : std::string()}; }

  // The call's place, taken once its lane is known (from the head, or once the token is
  // checked) and before its body is read; false when there is none left. A call still to be
  // admitted needs none yet: its token check holds only its connection.
  bool take_place() {
    if (place_ || route_.admit) return true;
    place_ = shared_.places(route_.work).take(flow());
    return place_.has_value();
  }

  // ---- the body -------------------------------------------------------------------------
  // True when the whole body, within the route's limit, is in the buffer already.
  bool body_is_buffered() const {
    const auto length = parser_->content_length();
    return length && *length <= route_.body_limit && *length <= buffer_.size();
  }

  // Parses the buffered body into body_ (body_is_buffered() must hold).
  void take_buffered_body() {
    body_.clear();
    slice_.resize(kSliceSize);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = slice_.data();
      body.size = slice_.size();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      body_.append(slice_.data(), slice_.size() - body.size);
      if ((ec && ec != bhttp::error::need_buffer) || (!ec && used == 0)) break;
    }
    slice_ = {};
  }

  void read_body() {
    phase_ = Phase::body;
    if (shared_.stopping) return refuse(503, unread_body());
    const auto length = parser_->content_length();
    if (length && *length > route_.body_limit) return refuse(413, unread_body());
    if (!take_place()) return refuse(503, unread_body());
    if (body_is_buffered()) return on_body();
    body_share_ = BodyMemory::Share(shared_.body_memory, route_.client);
    // The body's memory is taken before a byte of it is read: a declared length at once and
    // exactly, a body without one as it grows.
    buffer_.reserve(kSliceSize);
    if (!hold_body(length.value_or(0), length.value_or(0))) return refuse(503, unread_body());
    body_.clear();
    if (length) body_.reserve(*length);
    stream_.expires_after(kBodyTimeout);
    if (!parser_->is_done() && equal_ignoring_case(request_.header("Expect"), "100-continue")) {
      auto interim =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      return bhttp::async_write(
          stream_, *interim,
          [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_slice();
          });
    }
    read_slice();
  }

  // Grows the body's share of the body memory to what reading it costs with room for
  // `capacity` bytes of body: that room, the slice it is read through and the read buffer.
  // Only a body over the small size (`size`: declared, or read so far) can be refused.
  bool hold_body(std::uint64_t capacity, std::uint64_t size) {
    const std::uint64_t cost = capacity + kSliceSize + buffer_.capacity();
    return body_share_.grow_to(cost, size > BodyMemory::kSmallBody);
  }

  // Room for `size` bytes of a body that came without a length: it doubles, up to the route's
  // limit, with its share of the body memory. False when the body memory has no room.
  bool grow_body(std::uint64_t size) {
    const std::uint64_t capacity = std::min<std::uint64_t>(
        std::max<std::uint64_t>(size, 2 * std::uint64_t{body_.capacity()}), route_.body_limit);
    if (!hold_body(capacity, size)) return false;
    body_.reserve(static_cast<std::size_t>(capacity));
    return true;
  }

  // Every read checks for a stop before it starts: a stop that came while this step was
  // queued found nothing to cancel. So the body is read one read of the stream at a time, never
  // through a composed read, which would start its next read after a stop's cancel all the same.
  void read_slice() {
    if (shared_.stopping) return refuse(503, After::close);
    if (parser_->is_done()) return on_body();
    slice_.resize(kSliceSize);
    auto& body = parser_->get().body();
    body.data = slice_.data();
    body.size = slice_.size();
    fill_slice();
  }

  // Parses what the buffer holds into the slice; reads once more when the parser needs more.
  void fill_slice() {
    if (buffer_.size() != 0) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != bhttp::error::need_more && (ec || used != 0)) return on_slice(ec);
    }
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kSliceSize)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->shared_.stopping) return self->on_slice(ec);
                              self->buffer_.commit(n);
                              self->fill_slice();
                            });
  }

  void on_slice(beast::error_code ec) {
    // Stopping: a body not yet whole would find no pool to run in.
    if (shared_.stopping) return refuse(503, After::close);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (is_protocol_error(ec)) return refuse(400, After::close);
    if (ec) return close();
    const std::size_t got = slice_.size() - parser_->get().body().size;
    const std::uint64_t size = body_.size() + got;
    if (size > route_.body_limit) return refuse(413, After::close);
    if (size > body_.capacity() && !grow_body(size)) return refuse(503, After::close);
    body_.append(slice_.data(), got);
    read_slice();
  }

  void on_body() {
    slice_ = {};
    stream_.expires_never();
    call();
  }

  // ---- the call (on a pool) ------------------------------------------------------------
  // Calls run on the route's pool and hand their answer back to the connection's executor.
  // Nothing else touches the connection meanwhile: it has no read or write pending.

  // Admits the request on the database pool in its client's turn, within a deadline that runs
  // from the head; then reads its body back on the connection's executor, or answers the
  // refusal.
  void admit_then_read_body() {
    phase_ = Phase::call;
    auto self = shared_from_this();
    const bool queued = shared_.database->submit(
        [self](bool in_time) {
          if (!in_time) return self->answer_from_pool(self->shared_.hooks.refusal(503));
          if (auto refused = self->admitted()) return self->answer_from_pool(std::move(*refused));
          net::post(self->executor(), [self] { self->read_body(); });
        },
        Flow{route_.client, ""});
    if (!queued) answered(shared_.hooks.refusal(503));
  }

  // The token check's refusal, or nothing once the call is admitted (it does not admit again).
  std::optional<Response> admitted() {
    auto refused = attempt([&] { return route_.admit(request_); });
    if (!refused) route_.admit = nullptr;
    return refused;
  }

  // Admits (unless done already) and handles the request on the route's pool, within a
  // deadline that runs from now: the body is whole. A call still to be admitted (only on the
  // database pool) is queued in its client's turn; once admitted, it takes its place and goes on
  // in its lane's turn (at once, later, or none).
  void call() {
    phase_ = Phase::call;
    if (!take_place()) return answered(shared_.hooks.refusal(503));
    auto self = shared_from_this();
    auto& pool = shared_.pool(route_.work);
    const Flow first = route_.admit ? Flow{route_.client, ""} : flow();
    const auto job = [self, &pool](bool in_time) {
      if (!in_time) return self->answer_from_pool(self->shared_.hooks.refusal(503));
      if (!self->route_.admit) return self->answer_from_pool(self->handled());
      if (auto refused = self->admitted()) return self->answer_from_pool(std::move(*refused));
      if (!self->take_place()) return self->answer_from_pool(self->shared_.hooks.refusal(503));
      switch (pool.take_turn(self->flow(), [self](bool on_time) {
        self->answer_from_pool(on_time ? self->handled() : self->shared_.hooks.refusal(503));
      })) {
        case WorkPool::Turn::now:
          return self->answer_from_pool(self->handled());
        case WorkPool::Turn::later:
          return;
        case WorkPool::Turn::refused:
          return self->answer_from_pool(self->shared_.hooks.refusal(503));
      }
    };
    if (!pool.submit(job, first)) answered(shared_.hooks.refusal(503));
  }

  // The route's answer for the whole body (taken from the buffer when it came with the head).
  Response handled() {
    return *attempt([&]() -> std::optional<Response> {
      if (!parser_->is_done()) take_buffered_body();
      return route_.handle(request_, std::move(body_));
    });
  }

  // What `work` gives; an exception becomes the failure answer.
  template <class Work>
  std::optional<Response> attempt(Work work) {
    try {
      return work();
    } catch (...) {
      return shared_.hooks.failure(std::current_exception());
    }
  }

  // From a pool's thread: the answer is sent from the connection's own executor.
  void answer_from_pool(Response answer) {
    net::post(executor(), [self = shared_from_this(), answer = std::move(answer)]() mutable {
      self->answered(std::move(answer));
    });
  }

  void answered(Response answer) {
    send(std::move(answer), parser_->is_done() ? After::next : unread_body());
  }

  // ---- the answer -----------------------------------------------------------------------
  void refuse(int status, After after) { send(shared_.hooks.refusal(status), after); }

  void send(Response answer, After after) {
    phase_ = Phase::answer;
    // Whatever the answer, the body is done with: its memory goes back now.
    body_ = std::string();
    slice_ = {};
    body_share_.release();
    if (shared_.stopping) {
      keep_alive_ = false;
      if (after == After::drain) after = After::close;
    }
    after_ = after == After::next && !keep_alive_ ? After::close : after;
    for (const auto& [name, value] : route_.answer_headers) {
      if (answer.header(name).empty()) answer.headers.emplace_back(name, value);
    }
    status_ = answer.status;
    out_.emplace(make_message(std::move(answer), keep_alive_ && after_ != After::close, bytes_));
    write_slice();
  }

  // The answer as a message that writes itself in slices; `size` gets the body's size.
  bhttp::message_generator make_message(Response answer, bool keep_alive, std::uint64_t& size) {
    const auto fill = [&](auto& message) {
      for (auto& [name, value] : answer.headers) message.insert(name, value);
      message.keep_alive(keep_alive);
    };
    std::optional<bhttp::file_body::value_type> file;
    if (answer.file) {
      beast::error_code ec;
      file.emplace().open(answer.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        file.reset();
        // Out of descriptors the file is there all the same: a busy server, not a missing file.
        answer = shared_.hooks.refusal(out_of_descriptors(ec) ? 503 : 404);
      }
    }
    const auto status = static_cast<bhttp::status>(answer.status);
    size = file ? file->size() : answer.body.size();
    if (request_.method == "HEAD") {
      bhttp::response<bhttp::empty_body> message{status, version_};
      fill(message);
      message.content_length(size);
      return message;
    }
    if (file) {
      bhttp::response<bhttp::file_body> message{status, version_};
      fill(message);
      message.body() = std::move(*file);
      message.prepare_payload();
      return message;
    }
    bhttp::response<bhttp::string_body> message{status, version_};
    fill(message);
    message.body() = std::move(answer.body);
    message.prepare_payload();
    return message;
  }

  void write_slice() {
    beast::error_code ec;
    const auto buffers = out_->prepare(ec);
    if (ec) return close();
    stream_.expires_after(kWriteTimeout);
    stream_.async_write_some(buffers,
                             [self = shared_from_this()](beast::error_code error, std::size_t n) {
                               if (error) return self->close();
                               self->out_->consume(n);
                               if (!self->out_->is_done()) return self->write_slice();
                               self->on_sent();
                             });
  }

  void on_sent() {
    out_.reset();
    // The call's captures (a client's or an account's place, say) end with its answer, and
    // so does its place in its lane.
    route_.admit = nullptr;
    route_.handle = nullptr;
    place_.reset();
    // Paths only: query strings and bodies may carry personal data.
    // A request refused before its head was read has no method or path: "-" stands for them.
    const auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    log_line(remote_ + " " + or_dash(request_.method) + " " + or_dash(request_.path) + " " +
             std::to_string(status_) + " " + std::to_string(bytes_));
    switch (after_) {
      case After::next:
        return read_head();
      case After::drain:
        return drain();
      case After::close:
        return linger();
    }
  }

  // ---- leaving a body unread ------------------------------------------------------------
  void drain() {
    phase_ = Phase::drain;
    if (parser_->is_done()) return keep_alive_ ? read_head() : close();
    // Stopping: the rest is not waited for, but the client still gets to read its answer.
    if (shared_.stopping) return linger();
    slice_.resize(kSliceSize);
    auto& body = parser_->get().body();
    body.data = slice_.data();
    body.size = slice_.size();
    // One limit for the whole drain, from the head: a slow client cannot renew it slice by slice.
    stream_.expires_at(head_at_ + shared_.drain_time);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::need_buffer) ec = {};
                        if (ec && !self->shared_.stopping) return self->close();
                        self->drain();
                      });
  }

  void linger() {
    phase_ = Phase::linger;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    slice_.resize(kSliceSize);
    lingered_ = 0;
    stream_.expires_after(kLingerTimeout);
    linger_slice();
  }

  void linger_slice() {
    stream_.async_read_some(net::buffer(slice_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->linger_slice();
                            });
  }

  // Ends the connection; only ever with no call of it on a pool.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    place_.reset();
    body_share_.release();
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  // Handed on when the connection is shed to make room.
  std::optional<ConnectionPlaces::Place> place_of_connection_;
  std::optional<Shared::Entry> entry_;
  // Set while the connection is in the idle list (see IdleList).
  std::uint64_t idle_mark_ = 0;
  beast::flat_buffer buffer_;
  std::string remote_;
  // When the current request's head was read: a refused body is drained until the drain time
  // after it.
  std::chrono::steady_clock::time_point head_at_;
  std::optional<Parser> parser_;
  Request request_;
  Route route_;
  Phase phase_ = Phase::head;
  // Held from the call's accepted head (or its admission) until its answer is sent.
  std::optional<LanePlaces::Place> place_;
  // What the body being read costs of the body memory.
  BodyMemory::Share body_share_;
  std::string body_;
  std::vector<char> slice_;
  std::optional<bhttp::message_generator> out_;
  After after_ = After::close;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t lingered_ = 0;
};

size_t Shared::shed_idle(size_t count) {
  size_t chosen = 0;
  for (; chosen < count; ++chosen) {
    auto oldest = idle.take_oldest();
    if (!oldest) break;
    auto connection = std::move(oldest->second);
    net::post(connection->executor(),
              [connection, mark = oldest->first] { connection->shed(mark); });
  }
  return chosen;
}

// A descriptor owned by nothing else: closed with this object unless taken.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Many connections at once need many descriptors; the soft limit is often far below the hard.
// Gives the limit in force then.
std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual soft limit
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace

struct HttpServer::Impl {
  const ConnectionLimits limits;
  Shared shared;
  // One loop per connection thread; the first also accepts.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  // Once stopping: the end of kStopGrace.
  net::steady_timer grace;
  std::size_t next_loop = 0;
  OccasionalLog client_full_log;
  OccasionalLog server_full_log;
  OccasionalLog accept_failed_log;
  // Last, so that they end first: their running jobs post to the loops.
  WorkPool hashing;
  WorkPool database;

  static std::vector<std::unique_ptr<net::io_context>> make_loops(std::size_t count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      // Hint 1 (one thread runs the loop) keeps Asio's locking, and it must stay a locking
      // hint, never BOOST_ASIO_CONCURRENCY_HINT_UNSAFE(_IO): pool threads post to these loops.
      made.push_back(std::make_unique<net::io_context>(1));
    }
    return made;
  }

  Impl(ServerHooks hooks, const Capacity& capacity, Listener listener)
      : limits(connection_limits_for(raise_descriptor_limit(),
                                     capacity.database_connections + 1,  // and the upkeep's
                                     capacity.connections_per_client)),
        shared(std::move(hooks), capacity, limits),
        loops(make_loops(capacity.connection_threads)),
        acceptor(*loops.front()),
        retry(*loops.front()),
        grace(*loops.front()),
        hashing("hashing", capacity.hashing),
        database("database", capacity.database) {
    for (auto& loop : loops) keep_running.push_back(net::make_work_guard(*loop));
    const auto protocol = listener.ipv6() ? tcp::v6() : tcp::v4();
    acceptor.assign(protocol, listener.release());
    shared.hashing = &hashing;
    shared.database = &database;
    shared.stop_loops = [this] {
      for (auto& loop : loops) loop->stop();
    };
  }

  // The connections that end with the loops below must not stop them as they go.
  ~Impl() { shared.loops_ended = true; }

  void accept() {
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return accept_later(ec);
      admit(std::move(socket));
      accept();
    });
  }

  // Serves `socket` when its client and the server have room for it. Past the total, the oldest
  // idle connection is told to make room: if it is still idle it closes and hands its place on;
  // otherwise the newcomer is closed, as it is at once when none is idle or its client is full.
  void admit(tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already; the socket closes with its object
    std::string address = peer.address().to_string();
    const bool capped = !same_address(address, shared.trusted_proxy);
    auto share = shared.connection_places.take_client(throttle_client_key(address), capped);
    if (!share) {
      client_full_log.note("connections: " + address + " has " + std::to_string(limits.per_client) +
                           " open, as many as one client may; its next ones are closed at once");
      socket.close(ec);
      return;
    }
    if (auto place = shared.connection_places.join(*share)) {
      return serve(std::move(socket), std::move(*place), std::move(address));
    }
    auto idle = shared.idle.take_oldest();
    if (!idle) return refuse_past_total(socket);
    auto connection = std::move(idle->second);
    // The newcomer goes to the idle connection's loop as a bare descriptor, so that one left
    // there when the loops end closes without its own loop.
    Descriptor newcomer(socket.release(ec));
    if (ec) return;
    net::post(connection->executor(), [this, connection, mark = idle->first,
                                       newcomer = std::move(newcomer), protocol = peer.protocol(),
                                       share = std::move(*share),
                                       address = std::move(address)]() mutable {
      tcp::socket arrived(connection->executor(), protocol, newcomer.take());
      auto leaving = connection->shed(mark);
      if (!leaving) return refuse_past_total(arrived);
      serve(std::move(arrived), shared.connection_places.join(std::move(share), std::move(*leaving)),
            std::move(address));
    });
  }

  void serve(tcp::socket socket, ConnectionPlaces::Place place, std::string address) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Connection>(std::move(socket), shared, std::move(place), std::move(address))
        ->start();
  }

  void refuse_past_total(tcp::socket& socket) {
    server_full_log.note("connections: all " + std::to_string(limits.total) +
                         " in use and none idle; new ones are closed at once");
    beast::error_code ec;
    socket.close(ec);
  }

  // After a failed accept: out of descriptors, the oldest idle connections make room (a
  // share of them at a time) and the accept is tried again soon; anything else (out of
  // memory, say) waits a little longer. Either way once a minute in the log, never silently.
  void accept_later(const beast::error_code& ec) {
    auto delay = 100ms;
    if (out_of_descriptors(ec)) {
      const size_t shed = shared.shed_idle(std::max<size_t>(1, limits.total / 64));
      accept_failed_log.note("connections: out of descriptors (" + ec.message() + ", limit " +
                             std::to_string(limits.descriptors) + ") with " +
                             std::to_string(shared.connection_places.held()) +
                             " connections open; closing the " + std::to_string(shed) +
                             " oldest idle ones");
      if (shed > 0) delay = 10ms;
    } else {
      accept_failed_log.note("connections: cannot accept (" + ec.message() + "); trying again");
    }
    retry.expires_after(delay);
    retry.async_wait([this](beast::error_code) { accept(); });
  }
};

HttpServer::HttpServer(ServerHooks hooks, const Capacity& capacity, Listener listener)
    : impl_(std::make_unique<Impl>(std::move(hooks), capacity, std::move(listener))) {}

HttpServer::~HttpServer() {
  stop();
}

const ConnectionLimits& HttpServer::limits() const {
  return impl_->limits;
}

void HttpServer::run() {
  auto& loops = impl_->loops;
  net::post(*loops.front(), [this] { impl_->accept(); });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  loops.front()->run();
  for (auto& t : threads) t.join();
}

WorkPool::Stats HttpServer::database_calls() const {
  return impl_->database.stats();
}

void HttpServer::stop() {
  auto& impl = *impl_;
  if (impl.shared.stopping.exchange(true)) return;
  // No new connections, and a bound for those still busy.
  net::post(*impl.loops.front(), [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    impl.grace.expires_after(kStopGrace);
    impl.grace.async_wait([&impl](beast::error_code ec) {
      if (!ec) impl.shared.end_loops();
    });
  });
  // Every call still waiting for a pool or a turn is answered busy now; running ones go on.
  impl.hashing.close();
  impl.database.close();
  for (auto& connection : impl.shared.live()) {
    net::post(connection->executor(), [connection] { connection->on_stop(); });
  }
}

}  // namespace dayfold

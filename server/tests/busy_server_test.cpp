// A server under load or with a stalled database, over real HTTP on both back ends: one
// client's flood of password calls and one account's many syncs stay within their bounds while
// the site's files and other users' syncs still answer; one account's connections holding
// unfinished bodies get no more places than its lane has; a database that does not let a writer
// in gives 503 with Retry-After by its deadline, and the server recovers by itself; a server
// process told to stop answers its waiting calls. Beneath that: PostgreSQL's failures by SQLSTATE,
// and a statement the server does not answer in time.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "api/credentials.h"
#include "api/throttle.h"
#include "http/capacity.h"
#include "store/postgres/pg_connection.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

using namespace std::chrono_literals;

TEST(PostgresErrors, EachSqlstateGetsTheKindItsAnswerNeeds) {
  const std::pair<const char*, StoreError> cases[] = {
      {"23505", StoreError::conflict},     // unique violation
      {"40001", StoreError::busy},         // serialization failure
      {"40P01", StoreError::busy},         // deadlock broken
      {"55P03", StoreError::busy},         // lock_timeout
      {"57014", StoreError::busy},         // statement_timeout
      {"08006", StoreError::unavailable},  // connection failure
      {"57P01", StoreError::unavailable},  // administrator shutdown
      {"53100", StoreError::unavailable},  // disk full
      {"53200", StoreError::unavailable},  // out of memory
      {"53300", StoreError::unavailable},  // too many connections
      {"53400", StoreError::unavailable},  // configuration limit exceeded
      {"42601", StoreError::failed},       // syntax error
      {"23503", StoreError::failed},       // foreign key violation
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(postgres_error_kind(code), kind) << code;
}

TEST(PostgresDeadline, AStatementNotAnsweredByTheCallsDeadlineIsAbandonedAndThePoolRecovers) {
  if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
  TempDir dir;
  TestDatabase db(Backend::postgres, dir.path());
  auto database = open_database(db.url(), 2);
  {
    DeadlineScope scope(std::chrono::steady_clock::now() + 500ms);
    auto c = database->acquire();
    try {
      // Shorter than the server's own statement limit: only the client's wait can end it.
      c->query("SELECT pg_sleep(3)");
      FAIL() << "the statement outlived the call's deadline";
    } catch (const StoreFailure& failure) {
      EXPECT_EQ(failure.kind(), StoreError::unavailable) << failure.what();
    }
    EXPECT_FALSE(c->healthy()) << "the abandoned connection goes back to no one";
  }
  auto c = database->acquire();
  EXPECT_EQ(c->query("SELECT 1").at(0).integer(0), 1);
}

class BusyServer : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ = std::make_unique<TestServer>(GetParam());
    other_ = server_->sign_up("other@example.com");
  }
  int get_file() {
    auto c = server_->client();
    const auto res = c.Get("/index.html");
    return res ? res->status : 0;
  }
  Reply sync(const std::string& token, const Json& changes = Json::array()) {
    return server_->post("/api/sync", {{"cursor", 0}, {"changes", changes}}, token);
  }
  // A sync from another client address than the test's other calls (127.0.0.1), as another
  // user's is: one address's token checks wait in one lane.
  Reply sync_from(const std::string& address, const std::string& token,
                  const Json& changes = Json::array()) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_interface(address);
    c.set_read_timeout(60, 0);
    return post_json(c, "/api/sync", Json{{"cursor", 0}, {"changes", changes}}.dump(), token);
  }
  static Json one_change(const std::string& id) {
    return Json::array({{{"key", "entries:" + id},
                         {"store", "entries"},
                         {"id", id},
                         {"updatedAt", "2024-05-01T10:00:00.000Z"},
                         {"deleted", false},
                         {"data", {{"id", id}}}}});
  }
  std::unique_ptr<TestServer> server_;
  std::string other_;
};

TEST_P(BusyServer, AFloodOfPasswordCallsFromOneClientLeavesFilesAndOtherUsersAnswering) {
  constexpr int kFlooders = 48;
  const std::string password(1024, 'p');
  const auto hashes_before = password_hashes_computed();
  std::vector<std::future<Reply>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(std::async(std::launch::async, [&, i] {
      return server_->post("/api/register",
                           {{"name", "F"},
                            {"email", "flood" + std::to_string(i) + "@example.com"},
                            {"password", password}});
    }));
  }
  // While the flood is on: the site's files and another user's sync answer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get_file(), 200);
    const auto reply = sync(other_);
    EXPECT_EQ(reply.status, 200) << reply.text;
  }
  std::uint64_t accepted = 0;
  std::string confirmable;
  for (size_t i = 0; i < flood.size(); ++i) {
    const Reply r = flood[i].get();
    if (r.status == 200) {
      ++accepted;
      confirmable = "flood" + std::to_string(i) + "@example.com";
      continue;
    }
    EXPECT_TRUE(r.status == 429 || r.status == 503) << r.status << " " << r.text;
    EXPECT_FALSE(r.header("Retry-After").empty()) << r.text;
  }
  EXPECT_LE(accepted, static_cast<std::uint64_t>(kMailPerClient.free_attempts));
  // Sign-ups that were past their check when the limit was reached may still hash: at most
  // those of the client's lane that ran at that moment.
  const auto lane = capacity_for(std::thread::hardware_concurrency()).hashing.per_lane;
  EXPECT_LE(password_hashes_computed() - hashes_before, accepted + lane - 1)
      << "a sign-up refused by a limit costs no password hash";
  const auto hashes_after = password_hashes_computed();
  const auto refused = server_->post(
      "/api/register", {{"name", "F"}, {"email", "one-more@example.com"}, {"password", password}});
  EXPECT_EQ(refused.status, 429) << refused.text;
  EXPECT_EQ(password_hashes_computed(), hashes_after) << "refused before its hash";
  // A confirmed code gives its mail back, and the client may sign up again at once.
  const auto code = server_->latest_code(confirmable);
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(server_->post("/api/verify", {{"email", confirmable}, {"code", *code}, {"device", "d"}})
                .status,
            200);
  const auto again = server_->post(
      "/api/register", {{"name", "F"}, {"email", "after@example.com"}, {"password", password}});
  EXPECT_EQ(again.status, 200) << again.text;
}

TEST_P(BusyServer, ManyDevicesOfOneAccountWaitTheirTurnWhileOtherAccountsSync) {
  const std::string mine = server_->sign_up("mine@example.com");
  const auto lanes = capacity_for(std::thread::hardware_concurrency()).database;
  const size_t devices = 2 * (lanes.per_lane + lanes.lane_waiting);
  std::vector<std::string> tokens;
  for (size_t i = 0; i < devices; ++i) tokens.push_back(server_->sign_in("other@example.com"));
  // Each device pushes 2000 records at once, as a page does with a full outbox.
  std::vector<std::future<Reply>> pushes;
  for (size_t d = 0; d < devices; ++d) {
    Json changes = Json::array();
    for (int i = 0; i < 2000; ++i) {
      changes.push_back(one_change("d" + std::to_string(d) + "-" + std::to_string(i))[0]);
    }
    pushes.push_back(std::async(
        std::launch::async, [this, token = tokens[d], changes] { return sync(token, changes); }));
  }
  const auto theirs = sync_from("127.0.0.2", mine, one_change("e1"));
  EXPECT_EQ(theirs.status, 200) << "another account syncs: " << theirs.text;
  EXPECT_EQ(get_file(), 200);
  std::int64_t stored = 0;
  size_t accepted = 0;
  for (auto& push : pushes) {
    const Reply r = push.get();
    if (r.status == 200) {
      stored += 2000;
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 503) << r.text;
    EXPECT_EQ(r.header("Retry-After"), "1");
  }
  // The lane's running and waiting pushes all get through: a server that refused them all
  // would keep nothing.
  EXPECT_GE(accepted, lanes.per_lane + lanes.lane_waiting);
  // Every accepted push is kept whole, and the account's next sync gets through.
  EXPECT_EQ(sync(other_).status, 200);
  auto c = server_->app().database().acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM records").at(0).integer(0), stored + 1);
}

// Each connection of one account sends most of a large sync and waits: those past the
// account's places are answered before their bodies are read, so the server never holds more
// of one account's bodies than its lane has places.
TEST_P(BusyServer, AnAccountsUnfinishedBodiesPastItsLanesPlacesAre503BeforeTheyAreRead) {
  server_->sign_up("mine@example.com");
  const auto lanes = capacity_for(std::thread::hardware_concurrency()).database;
  const size_t places = lanes.per_lane + lanes.lane_waiting;
  const size_t extra = 4;
  constexpr int kRecords = 200;
  struct Held {
    std::string body;
    std::unique_ptr<Socket> socket;
    std::optional<RawAnswer> answer;
  };
  std::vector<Held> held(places + extra);
  for (size_t i = 0; i < held.size(); ++i) {
    auto& h = held[i];
    const std::string token = server_->sign_in("mine@example.com");
    h.body = sync_body_of(kRecords, 4096, "c" + std::to_string(i) + "-");
    h.socket = std::make_unique<Socket>(server_->port());
    ASSERT_TRUE(h.socket->send_all(post_head("/api/sync", h.body.size(), token) +
                                   h.body.substr(0, h.body.size() - 1024)));
  }
  // The ones past the places are answered at once, their bodies unfinished.
  size_t refused = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (refused < extra && std::chrono::steady_clock::now() < until) {
    for (auto& h : held) {
      if (h.answer) continue;
      h.answer = h.socket->answer(std::chrono::milliseconds(10));
      if (!h.answer) continue;
      ++refused;
      EXPECT_EQ(h.answer->status, 503) << h.answer->body;
      EXPECT_EQ(h.answer->header("Retry-After"), "1") << h.answer->head;
    }
  }
  EXPECT_EQ(refused, extra) << "answered before their bodies were whole";
  for (auto& h : held) {
    if (!h.answer) {
      EXPECT_FALSE(h.socket->answer(std::chrono::milliseconds(50)));
    }
  }
  // Meanwhile another user syncs and the site's files answer.
  const auto theirs = sync(other_, one_change("e1"));
  EXPECT_EQ(theirs.status, 200) << theirs.text;
  EXPECT_EQ(get_file(), 200);
  // The held ones: half finish their bodies and are answered, half close without.
  size_t finished = 0;
  for (auto& h : held) {
    if (h.answer) continue;
    if (finished * 2 >= places) {
      h.socket.reset();
      continue;
    }
    ++finished;
    ASSERT_TRUE(h.socket->send_all(std::string_view(h.body).substr(h.body.size() - 1024)));
    const auto answer = h.socket->answer(30s);
    ASSERT_TRUE(answer) << "a held body, once whole, is answered";
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  held.clear();
  auto c = server_->app().database().acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM records").at(0).integer(0),
            static_cast<std::int64_t>(finished) * kRecords + 1);
  // Every place went back: the account syncs again (once the server has seen them close).
  const std::string mine = server_->sign_in("mine@example.com");
  Reply next;
  for (int i = 0; i < 50; ++i) {
    next = sync(mine, one_change("after"));
    if (next.status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(next.status, 200) << next.text;
}

// One client sends sync calls with tokens that do not exist, from more connections than the
// database pool has threads and queue places, while every database connection is held so that
// no check ends: its checks wait their turn, a few running and the queue's places holding the
// rest (no one else wants them), and another client's call still gets a place in the queue (the
// flooding client's newest check gives it up, answered 503) and its answer. Half the checks come
// with their small body, half without.
TEST_P(BusyServer, OneClientsTokenChecksWaitInItsLaneAndLeaveTheQueueToAnotherClient) {
  const auto capacity = capacity_for(std::thread::hardware_concurrency());
  const auto& pool = capacity.database;
  const size_t lane_places = pool.per_lane + pool.lane_waiting;
  const size_t flood = pool.threads + pool.queue + lane_places;
  // What one client's own calls may hold of the pool: its lane's running calls and the queue.
  const size_t client_places = pool.per_lane + pool.queue;
  const std::string body = R"({"cursor":0,"changes":[]})";
  std::vector<Database::Lease> held;
  const auto hold_database = [&] {
    for (size_t i = 0; i < capacity.database_connections; ++i) {
      held.push_back(server_->app().database().acquire());
    }
  };
  const auto in_pool = [&] {
    const auto calls = server_->app().database_calls();
    return calls.running + calls.queued + calls.waiting_in_lanes;
  };
  // Takes the answers that have come on `sockets`, each a 503 with Retry-After (a call refused
  // or giving up its place), and drops those sockets; gives how many.
  const auto take_busy = [](std::vector<std::unique_ptr<Socket>>& sockets, auto wait) {
    size_t busy = 0;
    for (auto& socket : sockets) {
      if (!socket) continue;
      if (const auto answer = socket->answer(wait)) {
        EXPECT_EQ(answer->status, 503) << answer->body;
        EXPECT_EQ(answer->header("Retry-After"), "1") << answer->head;
        socket.reset();
        ++busy;
      }
    }
    return busy;
  };
  // Sends the flood and waits until each of its calls is either refused or in the pool; gives
  // the sockets of those in the pool.
  const auto send_flood = [&](const std::string& round) {
    // From an idle pool: the calls before (their jobs end just after their answers) are done.
    EXPECT_TRUE(eventually([&] { return in_pool() == 0; }));
    std::vector<std::unique_ptr<Socket>> sockets;
    for (size_t i = 0; i < flood; ++i) {
      auto& socket = sockets.emplace_back(std::make_unique<Socket>(server_->port()));
      const auto head = post_head("/api/sync", body.size(), "no-such-" + round + std::to_string(i));
      EXPECT_TRUE(socket->send_all(i % 2 ? head + body : head));
    }
    std::vector<std::unique_ptr<Socket>> waiting;
    size_t refused = 0;
    EXPECT_TRUE(eventually([&] {
      refused += take_busy(sockets, 1ms);
      return refused + in_pool() == flood;
    })) << refused
        << " refused, " << in_pool() << " in the pool, of " << flood;
    for (auto& socket : sockets) {
      if (socket) waiting.push_back(std::move(socket));
    }
    return waiting;
  };
  const auto expect_unauthorized = [](std::vector<std::unique_ptr<Socket>>& sockets) {
    for (auto& socket : sockets) {
      const auto answer = socket->answer(20s);
      ASSERT_TRUE(answer) << "a check that waited is answered once the database is back";
      EXPECT_EQ(answer->status, 401) << answer->body;
    }
  };

  hold_database();
  auto waiting = send_flood("a");
  const size_t first_round = waiting.size();
  EXPECT_LE(first_round, client_places) << "one client's checks hold no more than their places";
  EXPECT_LE(server_->app().database_calls().running, pool.per_lane);
  // Another client (another address) syncs: its call is admitted, in the place the flooding
  // client's newest check gives up when the queue is full, then answered once the database is
  // back.
  auto theirs = std::async(std::launch::async, [&] { return sync_from("127.0.0.2", other_); });
  size_t given_up = 0;
  ASSERT_TRUE(eventually([&] {
    given_up += take_busy(waiting, 0ms);
    return in_pool() + given_up == first_round + 1 ||
           theirs.wait_for(0ms) == std::future_status::ready;
  }));
  EXPECT_LE(given_up, 1u) << "one check gives up its place for the other client's call";
  std::erase(waiting, nullptr);
  held.clear();
  const Reply reply = theirs.get();
  EXPECT_EQ(reply.status, 200) << "another client's call while one client's checks wait: "
                               << reply.text;
  expect_unauthorized(waiting);

  // Every place of the first round went back: the same flood gets as many into the pool again.
  hold_database();
  waiting = send_flood("b");
  EXPECT_EQ(waiting.size(), first_round) << "every place went back";
  held.clear();
  expect_unauthorized(waiting);
}

// The head of a call that waits for the server's word before it sends its body: "100
// Continue" once the call has its place, or the call's refusal.
std::string asking_to_continue(const std::string& head) {
  return head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n";
}

// SIGTERM under load, to a server process of its own on the same database: the calls waiting
// their turn behind a held database are answered 503 with Retry-After, and so is a body still
// being read; the running calls finish once the database lets them. The signal comes once the
// account's lane holds every place it has: its first calls run (and wait for the database),
// the rest wait their turn. The database lets the running ones go once the waiting ones were
// answered.
TEST_P(BusyServer, ASignalledServerAnswersItsWaitingCallsBusyAndLetsRunningOnesFinish) {
  const auto lanes = capacity_for(std::thread::hardware_concurrency()).database;
  const size_t places = lanes.per_lane + lanes.lane_waiting;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < places; ++i) tokens.push_back(server_->sign_in("other@example.com"));
  const std::string reader = server_->sign_up("reader@example.com");
  const std::string prober = server_->sign_in("other@example.com");
  TempDir dir;
  ServerProcess process(dir.path() / "data", server_->database_url(), dir.path() / "server.log");
  WriteBlocker blocker(server_->database_url());

  // Each push sends its head and small body at once, so that it takes its place and its turn
  // in one step.
  std::vector<std::unique_ptr<Socket>> pushes;
  std::vector<std::optional<RawAnswer>> answers;
  const auto push = [&] {
    const size_t i = pushes.size();
    const std::string body =
        Json{{"cursor", 0}, {"changes", one_change("s" + std::to_string(i))}}.dump();
    pushes.push_back(std::make_unique<Socket>(process.port()));
    answers.emplace_back();
    ASSERT_TRUE(
        pushes.back()->send_all(post_head("/api/sync", body.size(), tokens[i % places]) + body));
  };
  const auto answered = [&] {
    size_t count = 0;
    for (size_t i = 0; i < pushes.size(); ++i) {
      if (!answers[i]) answers[i] = pushes[i]->answer(std::chrono::milliseconds(0));
      if (answers[i]) ++count;
    }
    return count;
  };
  // Until a further call of the account finds no place: each round tops the account's calls
  // in the server up to its places (a push refused because a probe held a place is replaced),
  // then probes. A probe that finds a place is told to continue; it is withdrawn, and the
  // server has given its place back once it closed the connection. The probe and the reader
  // below come from addresses of their own: the pushes' token checks hold places of their
  // client's lane until each is done, and a probe refused there would say nothing of the
  // account's lane.
  bool full = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !full && std::chrono::steady_clock::now() < until;) {
    while (pushes.size() - answered() < places) push();
    Socket probe(process.port(), true, "127.0.0.2");
    ASSERT_TRUE(probe.send_all(asking_to_continue(post_head("/api/sync", 2, prober))));
    const auto reply = probe.answer(10s);
    ASSERT_TRUE(reply) << "a call that asks to continue is answered at once";
    full = reply->status == 503;
    if (full) break;
    ASSERT_EQ(reply->status, 100) << reply->head;
    ::shutdown(probe.fd(), SHUT_WR);
    for (const auto closing = std::chrono::steady_clock::now() + 10s;
         !probe.closed() && std::chrono::steady_clock::now() < closing;) {
      probe.answer(50ms);
    }
    ASSERT_TRUE(probe.closed()) << "the withdrawn probe's connection ends";
  }
  ASSERT_TRUE(full) << "the account's calls took every place of its lane";
  // Another account's large body, its place taken and its reading begun.
  Socket reading(process.port(), true, "127.0.0.3");
  const std::string body = sync_body_of(100, 1024, "r");
  ASSERT_TRUE(reading.send_all(asking_to_continue(post_head("/api/sync", body.size(), reader))));
  const auto go_on = reading.answer(10s);
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100) << go_on->head;
  ASSERT_TRUE(reading.send_all(std::string_view(body).substr(0, 1024)));

  // The stop answers the waiting calls and the body being read at once; the database lets the
  // running calls go only once the waiting ones were answered. (The reader's answer is taken as
  // it comes: once the process has ended, a reset may drop what the socket had not read.)
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  std::optional<RawAnswer> stopped_reading;
  const auto take_reading = [&](std::chrono::milliseconds wait) {
    if (!stopped_reading) stopped_reading = reading.answer(wait);
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       answered() < pushes.size() - lanes.per_lane && std::chrono::steady_clock::now() < until;) {
    if (stopped_reading) std::this_thread::sleep_for(10ms);
    take_reading(10ms);
  }
  blocker.release();
  take_reading(10s);

  size_t ok = 0;
  size_t busy = 0;
  for (size_t i = 0; i < pushes.size(); ++i) {
    if (!answers[i]) answers[i] = pushes[i]->answer(30s);
    ASSERT_TRUE(answers[i]) << "every call is answered: call " << i << " of " << pushes.size()
                            << (pushes[i]->closed() ? " closed" : " open")
                            << "; the server's log:\n"
                            << std::ifstream(dir.path() / "server.log").rdbuf();
    if (answers[i]->status == 200) {
      ++ok;
      continue;
    }
    ++busy;
    EXPECT_EQ(answers[i]->status, 503) << answers[i]->body;
    EXPECT_EQ(answers[i]->header("Retry-After"), "1") << answers[i]->head;
  }
  EXPECT_EQ(ok, lanes.per_lane) << "the running calls finish";
  EXPECT_EQ(busy, pushes.size() - lanes.per_lane) << "the waiting calls are answered busy";
  const auto& answer = stopped_reading;
  ASSERT_TRUE(answer) << "a body being read as the server stops is answered; the server's log:\n"
                      << std::ifstream(dir.path() / "server.log").rdbuf();
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_EQ(answer->header("Retry-After"), "1");
  auto c = server_->app().database().acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM records").at(0).integer(0),
            static_cast<std::int64_t>(ok));
}

TEST_P(BusyServer, AStalledDatabaseAnswers503WithRetryAfterAndTheServerRecovers) {
  const std::string writer = server_->sign_up("writer@example.com");
  WriteBlocker blocker(server_->database_url());
  auto push = std::async(std::launch::async, [&] { return sync(writer, one_change("e1")); });
  // While the write waits: files and reads answer.
  EXPECT_EQ(get_file(), 200);
  const auto read = sync(other_);
  EXPECT_EQ(read.status, 200) << "reads go on: " << read.text;
  const Reply refused = push.get();
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_FALSE(refused.header("Retry-After").empty());
  blocker.release();
  const auto after = sync(writer, one_change("e1"));
  EXPECT_EQ(after.status, 200) << "the next sync after the stall: " << after.text;
  EXPECT_EQ(after.body["cursor"], 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, BusyServer,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing

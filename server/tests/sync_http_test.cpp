// The sync call over real HTTP on loopback, on SQLite and on PostgreSQL: what is kept, what is
// answered, paging, retries, validation and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "http/capacity.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

// Builds one change in the shape a client sends: the key joins store and id with a colon, it is
// not deleted, and data is kept as given. For example, change("entries", "e1", at(1), {...}) gets
// the key "entries:e1".
Json change(const std::string& store, const std::string& id, const std::string& at,
            const Json& data) {
  return {{"key", store + ":" + id}, {"store", store},   {"id", id},
          {"updatedAt", at},         {"deleted", false}, {"data", data}};
}
// Same shape as change(), but with deleted true and data null. This is the form a tombstone takes
// on the way in and on the way out.
Json deletion(const std::string& store, const std::string& id, const std::string& at) {
  return {{"key", store + ":" + id}, {"store", store},  {"id", id},
          {"updatedAt", at},         {"deleted", true}, {"data", nullptr}};
}
// Turns a count of seconds into a fixed-width timestamp inside one hour. Minutes are second / 60
// and seconds are second % 60, so at(75) gives "2024-05-01T10:01:15.000Z". Because the width is
// fixed, a larger count also sorts later as text.
std::string at(int second) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01T10:%02d:%02d.000Z", second / 60, second % 60);
  return text;
}

// Each test runs once per backend. It works with two sessions of one account, phone_ and laptop_,
// so a change sent through one is expected to reach the other.
class SyncHttp : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A backend that cannot be reached skips the test instead of failing it.
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ = std::make_unique<TestServer>(GetParam());
    // sign_up must come first because it creates the account. sign_in then opens a second session
    // on that same account.
    phone_ = server_->sign_up("sync@example.com");
    laptop_ = server_->sign_in("sync@example.com");
  }
  // Posts a cursor and a list of changes with the given session token. The 200 check is non-fatal,
  // so the test goes on and can still inspect the reply.
  Reply sync(const std::string& token, const Json& cursor, const std::vector<Json>& changes) {
    auto reply =
        server_->post("/api/sync", {{"cursor", cursor}, {"changes", Json(changes)}}, token);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return reply;
  }
  // Counts rows in the records table directly, across all accounts. Tests use it to prove that a
  // refused or unauthorized request wrote nothing.
  std::int64_t record_count() {
    auto c = server_->app().database().acquire();
    return c->query("SELECT COUNT(*) FROM records").at(0).integer(0);
  }
  std::unique_ptr<TestServer> server_;
  std::string phone_, laptop_;
};

TEST_P(SyncHttp, AChangeReachesTheOtherSessionsButIsNotEchoedToItsSender) {
  const auto sent =
      sync(phone_, 0, {change("entries", "e1", at(1), {{"id", "e1"}, {"amount", 500}})});
  // The sender gets no changes back because its own change is not echoed. The cursor of 1 shows
  // that the first accepted change took number 1.
  EXPECT_EQ(sent.body["changes"], Json::array());
  EXPECT_EQ(sent.body["cursor"], 1);
  EXPECT_EQ(sent.body["more"], false);

  // Pulling from cursor 0 returns the change without its "key" member.
  const auto received = sync(laptop_, 0, {});
  ASSERT_EQ(received.body["changes"].size(), 1u);
  EXPECT_EQ(received.body["changes"][0], (Json{{"store", "entries"},
                                               {"id", "e1"},
                                               {"updatedAt", at(1)},
                                               {"deleted", false},
                                               {"data", {{"id", "e1"}, {"amount", 500}}}}));
  EXPECT_EQ(received.body["cursor"], 1);
  // Asking again from the cursor just received yields nothing new.
  EXPECT_EQ(sync(laptop_, 1, {}).body["changes"], Json::array());
}

TEST_P(SyncHttp, ADeletionIsKeptAsATombstoneAndTravels) {
  sync(phone_, 0, {change("parties", "p1", at(1), {{"id", "p1"}})});
  // The deletion at(2) is newer than the write at(1), so it replaces the record and takes number
  // 2.
  sync(laptop_, 0, {deletion("parties", "p1", at(2))});
  // From cursor 1 the phone sees only the tombstone, not its own earlier write.
  const auto received = sync(phone_, 1, {});
  ASSERT_EQ(received.body["changes"].size(), 1u);
  EXPECT_EQ(received.body["changes"][0], (Json{{"store", "parties"},
                                               {"id", "p1"},
                                               {"updatedAt", at(2)},
                                               {"deleted", true},
                                               {"data", nullptr}}));
  // An older write does not bring the record back; its sender gets the tombstone.
  const auto late =
      sync(phone_, 2, {change("parties", "p1", at(1), {{"id", "p1"}, {"name", "late"}})});
  // The stored tombstone comes back even though the phone's cursor 2 is already past it.
  ASSERT_EQ(late.body["changes"].size(), 1u);
  EXPECT_EQ(late.body["changes"][0]["deleted"], true);
  // A newer write does.
  sync(phone_, 2, {change("parties", "p1", at(3), {{"id", "p1"}, {"name", "back"}})});
  // The write at(3) beats the tombstone at(2) and takes number 3, so the laptop reading from
  // cursor 2 sees the revived record.
  EXPECT_EQ(sync(laptop_, 2, {}).body["changes"][0]["data"]["name"], "back");
}

TEST_P(SyncHttp, ALosingChangeIsAnsweredWithTheStoredCopyEvenWhenTheCursorIsPastIt) {
  sync(phone_, 0, {change("books", "b1", at(5), {{"id", "b1"}, {"name", "Shop"}})});
  const auto pulled = sync(laptop_, 0, {});
  // The cursor here is 1, the number the phone's book took.
  const auto cursor = pulled.body["cursor"];
  // The laptop's clock is behind: its later edit carries an older time.
  const auto reply =
      sync(laptop_, cursor, {change("books", "b1", at(4), {{"id", "b1"}, {"name", "Old clock"}})});
  // Even with the cursor past the stored copy, the losing sender is answered with that copy so it
  // can converge.
  ASSERT_EQ(reply.body["changes"].size(), 1u);
  EXPECT_EQ(reply.body["changes"][0]["data"]["name"], "Shop");
  EXPECT_EQ(reply.body["cursor"], cursor) << "nothing was accepted";
}

TEST_P(SyncHttp, OnEqualTimesTheStoredCopyWinsAndAnIdenticalRepeatIsIgnored) {
  sync(phone_, 0, {change("categories", "c1", at(7), {{"id", "c1"}, {"name", "Food"}})});
  // On a tie in updatedAt the stored "Food" wins, and the laptop is answered with it.
  const auto tie =
      sync(laptop_, 1, {change("categories", "c1", at(7), {{"id", "c1"}, {"name", "Meals"}})});
  ASSERT_EQ(tie.body["changes"].size(), 1u);
  EXPECT_EQ(tie.body["changes"][0]["data"]["name"], "Food");

  // The phone resends the stored copy unchanged. This is neither a loss to report nor a new write,
  // so the answer is empty.
  const auto repeat =
      sync(phone_, 1, {change("categories", "c1", at(7), {{"id", "c1"}, {"name", "Food"}})});
  EXPECT_EQ(repeat.body["changes"], Json::array());
  EXPECT_EQ(repeat.body["cursor"], 1) << "a repeat takes no new number";
}

// Trace of the numbers: from-laptop takes 1, the phone's e1 and e2 take 2 and 3 (so first's cursor
// is 3), and the laptop's newer e2 takes 4. On the retry, e1 is an identical repeat and e2 at(2)
// loses to at(3), so nothing is written. The answer is from-laptop plus the newer e2, with cursor
// 4 and three records stored.
TEST_P(SyncHttp, ARetriedRequestWhoseAnswerWasLostChangesNothingAndStillConverges) {
  sync(laptop_, 0, {change("entries", "from-laptop", at(1), {{"id", "from-laptop"}})});
  const std::vector<Json> request_changes = {
      change("entries", "e1", at(2), {{"id", "e1"}, {"v", 1}}),
      change("entries", "e2", at(2), {{"id", "e2"}})};
  const auto first = sync(phone_, 0, request_changes);  // imagine this answer was lost
  // Meanwhile the laptop edits e2.
  sync(laptop_, 1, {change("entries", "e2", at(3), {{"id", "e2"}, {"edited", true}})});
  const auto retry = sync(phone_, 0, request_changes);
  std::map<std::string, Json> got;
  for (const auto& c : retry.body["changes"]) got[c["id"]] = c;
  EXPECT_EQ(got.size(), 2u) << retry.text;
  EXPECT_TRUE(got.contains("from-laptop"));
  EXPECT_EQ(got["e2"]["data"]["edited"], true) << "the newer edit reaches the retrying device";
  EXPECT_FALSE(got.contains("e1")) << "its own change is not echoed";
  EXPECT_EQ(record_count(), 3);
  // The cursor from the retry covers everything, so the next pull is empty.
  const auto again = sync(phone_, retry.body["cursor"], {});
  EXPECT_EQ(again.body["changes"], Json::array());
  EXPECT_EQ(first.body["cursor"], 3);
  EXPECT_EQ(retry.body["cursor"], 4);
}

// Writes 4500 changes as 2000 + 2000 + 500, since one request may carry at most 2000. Each request
// passes as its cursor the count already stored (0, 2000, 4000). With nothing from other sessions,
// every answer is empty.
TEST_P(SyncHttp, LongHistoriesComeInPagesOf2000OldestFirst) {
  Json batch = Json::array();
  int n = 0;
  for (int request = 0; request < 3; ++request) {
    batch = Json::array();
    for (int i = 0; i < (request < 2 ? 2000 : 500); ++i, ++n) {
      const std::string id = "e" + std::to_string(n);
      batch.push_back(change("entries", id, at(1), {{"id", id}, {"n", n}}));
    }
    // By this point n has already advanced past this batch, so n minus the batch size is the count
    // stored before it.
    const auto reply = sync(phone_, n - static_cast<int>(batch.size()), batch);
    EXPECT_EQ(reply.body["changes"], Json::array());
  }
  Json cursor = 0;
  std::vector<int> seen;
  std::vector<bool> more;
  // Three pulls from the laptop are expected to return 2000, 2000 and 500 changes, with more set
  // to true, true, false. The n values must come back in the order they were written.
  for (int page = 0; page < 3; ++page) {
    const auto reply = sync(laptop_, cursor, {});
    for (const auto& c : reply.body["changes"]) seen.push_back(c["data"]["n"]);
    more.push_back(reply.body["more"]);
    cursor = reply.body["cursor"];
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(seen.size(), 4500u);
  for (int i = 0; i < 4500; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i) << "oldest first";
  EXPECT_EQ(cursor, 4500);
}

// A slow uplink: the body of a first sync after sign-in takes longer to arrive than a call
// may wait for its turn. The call's time starts once its body is whole.
TEST_P(SyncHttp, ASyncWhoseBodyTakesLongerThanACallsDeadlineToArriveIsStoredWhole) {
  // 2000 changes is the most one request may carry, which keeps the body as large as a single sync
  // allows.
  std::vector<Json> changes;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "slow-" + std::to_string(i);
    changes.push_back(change("entries", id, at(1),
                             {{"id", id}, {"amount", 1250}, {"note", "Lunch with the team"}}));
  }
  const std::string body = Json{{"cursor", 0}, {"changes", changes}}.dump();
  // The deadline comes from the capacity settings for this machine's core count, so the delay
  // below scales with it.
  const auto deadline = capacity_for(std::thread::hardware_concurrency()).database.deadline;
  constexpr size_t kSlices = 12;
  // Spreads deadline plus 2 s over the 11 gaps between 12 slices, so the body takes longer than
  // the deadline to arrive. With a 9 s deadline, each pause is 1 s.
  const auto pause = (deadline + std::chrono::seconds(2)) / (kSlices - 1);
  // A raw socket lets the body be sent in timed pieces after a head that already gives its full
  // length.
  Socket socket(server_->port());
  ASSERT_TRUE(socket.send_all(post_head("/api/sync", body.size(), phone_)));
  // A slice of size / 12 + 1 makes 12 slices cover the whole body. min() keeps the start from
  // passing the end, where substr would throw. A count past the end simply takes the rest.
  const size_t slice = body.size() / kSlices + 1;
  for (size_t i = 0; i < kSlices; ++i) {
    if (i) std::this_thread::sleep_for(pause);
    ASSERT_TRUE(socket.send_all(std::string_view(body).substr(std::min(body.size(), i * slice),
                                                              slice)));
  }
  const auto answer = socket.answer(std::chrono::seconds(30));
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, 200) << answer->body;
  // All 2000 changes are stored, not a partial body.
  EXPECT_EQ(record_count(), 2000);
}

TEST_P(SyncHttp, ACursorAheadOfTheAccountStartsAgainFromZero) {
  sync(phone_, 0, {change("books", "b1", at(1), {{"id", "b1"}})});
  // A cursor of 999 is beyond the account's highest number, 1. The answer starts again from zero
  // and returns cursor 1.
  const auto reply = sync(laptop_, 999, {});
  ASSERT_EQ(reply.body["changes"].size(), 1u);
  EXPECT_EQ(reply.body["cursor"], 1);
}

TEST_P(SyncHttp, AnyInvalidChangeRefusesTheWholeRequestWithNothingWritten) {
  const Json good = change("books", "ok", at(1), {{"id", "ok"}});
  const std::string long_id(201, 'i');
  // Each bad change sits second, after a valid one, so every expected message names changes[1].
  // The cases cover an unknown store, empty and 201-character ids, a time without milliseconds,
  // month 13, array or null data on a live record, a non-boolean deleted, a numeric id, a missing
  // updatedAt and a non-object.
  const std::pair<Json, std::string> cases[] = {
      {change("settings", "s", at(1), {{"x", 1}}), "changes[1].store"},
      {change("books", "", at(1), {{"x", 1}}), "changes[1].id"},
      {change("books", long_id, at(1), {{"x", 1}}), "changes[1].id"},
      {change("books", "x", "2024-05-01T10:00:00Z", {{"x", 1}}), "changes[1].updatedAt"},
      {change("books", "x", "2024-13-01T10:00:00.000Z", {{"x", 1}}), "changes[1].updatedAt"},
      {change("books", "x", at(1), Json::array()), "changes[1].data"},
      {change("books", "x", at(1), nullptr), "changes[1].data"},
      {{{"store", "books"},
        {"id", "x"},
        {"updatedAt", at(1)},
        {"deleted", "no"},
        {"data", Json::object()}},
       "changes[1].deleted"},
      {{{"store", "books"},
        {"id", 5},
        {"updatedAt", at(1)},
        {"deleted", false},
        {"data", Json::object()}},
       "changes[1].id"},
      {{{"store", "books"}, {"id", "x"}, {"deleted", false}, {"data", Json::object()}},
       "changes[1].updatedAt is missing"},
      {"not an object", "changes[1] must be an object"},
  };
  for (const auto& [bad, expected] : cases) {
    const auto reply =
        server_->post("/api/sync", {{"cursor", 0}, {"changes", {good, bad}}}, phone_);
    EXPECT_EQ(reply.status, 400) << bad.dump();
    // value("error", "") yields an empty string when the reply has no error member, so the find
    // fails and the reply text is reported.
    EXPECT_NE(reply.body.value("error", "").find(expected), std::string::npos) << reply.text;
  }
  // These bodies are sent as raw text because a Json value cannot hold a duplicate key, a
  // truncated document or a malformed field in these forms.
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"changes":[]})", "\"cursor\" is missing"},
      {R"({"cursor":-1,"changes":[]})", "\"cursor\" must be a whole number"},
      {R"({"cursor":"0","changes":[]})", "\"cursor\" must be a whole number"},
      {R"({"cursor":0})", "\"changes\" is missing"},
      {R"({"cursor":0,"changes":{}})", "\"changes\" must be a list"},
      {R"({"cursor":0,"cursor":0,"changes":[]})", "appears twice"},
      {R"({"cursor":0,"changes":[)", "not valid JSON"},
      {R"([])", "must be a JSON object"},
  };
  for (const auto& [body, expected] : bodies) {
    const auto reply = server_->post_text("/api/sync", body, phone_);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_NE(reply.body.value("error", "").find(expected), std::string::npos) << reply.text;
  }
  Json too_many = Json::array();
  // 2001 changes, one past the limit per request.
  for (int i = 0; i < 2001; ++i)
    too_many.push_back(change("books", "b" + std::to_string(i), at(1), Json::object()));
  const auto reply = server_->post("/api/sync", {{"cursor", 0}, {"changes", too_many}}, phone_);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["error"], "A sync request may carry at most 2000 changes.");
  // No row exists even though every refused request began with a valid change. This proves a
  // request is refused whole.
  EXPECT_EQ(record_count(), 0);
}

TEST_P(SyncHttp, RecordsComeBackByteForByteAsSent) {
  const std::string data =
      R"({"zeta":1, "id":"e1","amount":1.50,"big":1e2,"note":"caf\u00e9 \"q\"","nested":{"b":[true,null],"a":{}}})";
  const std::string body =
      R"({"cursor":0,"changes":[{"key":"entries:e1","store":"entries","id":"e1","updatedAt":")" +
      at(1) + R"(","deleted":false,"data":)" + data + "}]}";
  ASSERT_EQ(server_->post_text("/api/sync", body, phone_).status, 200);
  const auto reply = server_->post_text("/api/sync", R"({"cursor":0,"changes":[]})", laptop_);
  EXPECT_NE(reply.text.find(R"("data":)" + data + "}"), std::string::npos) << reply.text;
}

TEST_P(SyncHttp, AwkwardIdsAndTextsSurviveABatchOfNewAndReplacedRecordsExactly) {
  // Texts that a batch encoding could bend: quotes, backslashes, braces, commas, blanks at
  // the edges, the word NULL, non-ASCII; a deletion among records; a key sent twice.
  const std::vector<std::string> ids = {"a\"b",   "back\\slash", "{x,y}",
                                        " edge ", "NULL",        "caf\u00e9 \U0001F600"};
  const std::string stamp = at(1);
  std::string body = R"({"cursor":0,"changes":[)";
  std::map<std::string, std::string> expected;  // id → data text as sent last
  // Appends one change without a "key" member, putting a comma before it unless it directly
  // follows '['. It also records the data text. A later add for the same id overwrites the
  // expectation, so expected holds what was sent last.
  const auto add = [&](const std::string& id, const std::string& data, const std::string& when) {
    if (body.back() != '[') body += ',';
    body += R"({"store":"entries","id":)" + Json(id).dump() + R"(,"updatedAt":")" + when +
            R"(","deleted":false,"data":)" + data + "}";
    expected[id] = data;
  };
  for (size_t i = 0; i < ids.size(); ++i)
    add(ids[i], R"({"note":"q\" \\ {,} NULL \u00e9 )" + std::to_string(i) + R"(", "n" : 1.50})",
        stamp);
  // The same id appears again in one batch at the newer at(2), so this later text must be the one
  // kept.
  add(ids[0], R"({"again":true})", at(2));
  // Appends the deletion and closes both the array and the body.
  body += R"(,{"store":"entries","id":"gone","updatedAt":")" + stamp +
          R"(","deleted":true,"data":null}]})";
  ASSERT_EQ(server_->post_text("/api/sync", body, phone_).status, 200) << body;

  // A second batch replaces half of them.
  std::string second = R"({"cursor":0,"changes":[)";
  for (size_t i = 0; i < ids.size(); i += 2) {
    if (second.back() != '[') second += ',';
    const std::string data = R"({"replaced":")" + std::to_string(i) + R"(\\"})";
    second += R"({"store":"entries","id":)" + Json(ids[i]).dump() + R"(,"updatedAt":")" + at(3) +
              R"(","deleted":false,"data":)" + data + "}";
    expected[ids[i]] = data;
  }
  second += "]}";
  ASSERT_EQ(server_->post_text("/api/sync", second, phone_).status, 200);

  const auto reply = server_->post_text("/api/sync", R"({"cursor":0,"changes":[]})", laptop_);
  ASSERT_EQ(reply.status, 200);
  std::map<std::string, Json> got;
  for (const auto& c : reply.body["changes"]) got[c["id"]] = c;
  // Seven changes are expected: the six ids plus the tombstone "gone".
  ASSERT_EQ(got.size(), ids.size() + 1) << reply.text;
  EXPECT_EQ(got["gone"]["deleted"], true);
  EXPECT_EQ(got["gone"]["data"], nullptr);
  for (const auto& [id, data] : expected) {
    ASSERT_TRUE(got.contains(id)) << id;
    // Each record is checked twice: equal once decoded, and present in the answer as the exact
    // text sent.
    EXPECT_EQ(got[id]["data"], Json::parse(data)) << id;
    EXPECT_NE(reply.text.find(R"("data":)" + data + "}"), std::string::npos)
        << "byte for byte: " << data;
  }
  EXPECT_EQ(record_count(), static_cast<std::int64_t>(ids.size() + 1));
}

TEST_P(SyncHttp, AccountsNeverSeeEachOthersRecords) {
  const auto stranger = server_->sign_up("other@example.com");
  sync(phone_, 0, {change("books", "shared-id", at(1), {{"mine", true}})});
  // The stranger's older at(0) does not lose to the phone's at(1), because its shared-id is a
  // separate record in its own account.
  const auto theirs = sync(stranger, 0, {change("books", "shared-id", at(0), {{"theirs", true}})});
  EXPECT_EQ(theirs.body["changes"], Json::array())
      << "the same id in another account is another record";
  EXPECT_EQ(sync(laptop_, 0, {}).body["changes"][0]["data"], (Json{{"mine", true}}));
}

// Four writer sessions each post 25 rounds of 5 distinct ids, 500 in all, while the laptop keeps
// pulling. Every id must be seen at least once.
TEST_P(SyncHttp, ConcurrentWritersNeverLetAReaderSkipAChange) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::string> tokens;
  for (int w = 0; w < kWriters; ++w) tokens.push_back(server_->sign_in("sync@example.com"));
  std::atomic<int> writers_done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer thread uses its own client and its own session token. Cursor 0 is fine here
    // because the answers are ignored.
    writers.emplace_back([&, w] {
      auto client = server_->client();
      for (int r = 0; r < kRounds; ++r) {
        Json changes = Json::array();
        for (int i = 0; i < 5; ++i) {
          const std::string id =
              "w" + std::to_string(w) + "-" + std::to_string(r) + "-" + std::to_string(i);
          changes.push_back(change("entries", id, at(1), {{"id", id}}));
        }
        const auto reply =
            post_json(client, "/api/sync", Json{{"cursor", 0}, {"changes", changes}}.dump(),
                      tokens[static_cast<size_t>(w)]);
        EXPECT_EQ(reply.status, 200) << reply.text;
      }
      ++writers_done;
    });
  }
  std::set<std::string> seen;
  Json cursor = 0;
  auto client = server_->client();
  for (;;) {
    // The flag is read before the request. The final request therefore starts after every writer's
    // reply has arrived, and the loop ends only when that request reports no more pages.
    const bool finished = writers_done == kWriters;
    const auto reply = post_json(
        client, "/api/sync", Json{{"cursor", cursor}, {"changes", Json::array()}}.dump(), laptop_);
    ASSERT_EQ(reply.status, 200);
    for (const auto& c : reply.body["changes"]) seen.insert(c["id"].get<std::string>());
    cursor = reply.body["cursor"];
    if (finished && !reply.body["more"].get<bool>()) break;
  }
  // The writers are joined only after the reader loop, which ends once all of them have finished.
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRounds * 5));
}

TEST_P(SyncHttp, ARecordTooDeepOrTooLargeForAnyPageIsRefusedAndNothingIsStored) {
  // Nesting of 3,000,000 arrays, and a string whose object text is 11 bytes over 64 KiB. Each is
  // sent after a valid change in the same body.
  const std::string deep = std::string(3'000'000, '[') + std::string(3'000'000, ']');
  const std::string large = R"({"note":")" + std::string(64 * 1024, 'x') + R"("})";
  for (const auto& [data, expected] : {std::pair{deep, "changes[1].data is nested too deeply"},
                                       std::pair{large, "changes[1].data is too large"}}) {
    const std::string body = R"({"cursor":0,"changes":[{"store":"books","id":"ok","updatedAt":")" +
                             at(1) + R"(","deleted":false,"data":{}},)" +
                             R"({"store":"books","id":"bad","updatedAt":")" + at(1) +
                             R"(","deleted":false,"data":)" + data + "}]}";
    const auto reply = server_->post_text("/api/sync", body, phone_);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.value("error", "").find(expected), std::string::npos) << reply.text;
  }
  // Neither the valid change nor the bad one was written.
  EXPECT_EQ(record_count(), 0);
}

TEST_P(SyncHttp, ABookOfLargeRecordsComesInAnswersOfAFewMebibytes) {
  // 100 records of about 60 KiB each, stored as two requests of 50. The whole book is near 6 MiB,
  // more than one page's bound can hold.
  constexpr int kRecords = 100;
  const std::string note(60 * 1024, 'n');
  for (int part = 0; part < 2; ++part) {
    std::vector<Json> changes;
    for (int i = part * kRecords / 2; i < (part + 1) * kRecords / 2; ++i) {
      const std::string id = "big" + std::to_string(i);
      changes.push_back(change("entries", id, at(1), {{"id", id}, {"note", note}}));
    }
    sync(phone_, 0, changes);
  }
  Json cursor = 0;
  std::set<std::string> seen;
  std::vector<size_t> sizes;
  for (bool more = true; more;) {
    const auto reply = sync(laptop_, cursor, {});
    // This guard stops a pager that never ends after 10 pages instead of looping forever.
    ASSERT_LT(sizes.size(), 10u) << "the pages end";
    sizes.push_back(reply.text.size());
    for (const auto& c : reply.body["changes"]) seen.insert(c["id"].get<std::string>());
    cursor = reply.body["cursor"];
    more = reply.body["more"];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(sizes.size(), 2u);
  // Every answer stays under 4 MiB plus 64 KiB, so one record's worth of overrun is the most a
  // page may carry.
  for (const size_t size : sizes) EXPECT_LT(size, 4u * 1024 * 1024 + 64 * 1024);
  EXPECT_EQ(cursor, kRecords);
}

TEST_P(SyncHttp, ANewDeviceReceivesTheRecordsOfASessionThatHasEnded) {
  // The writer is the newest session when it ends, so a store that hands out the number of
  // the newest ended session again would give it to the new device.
  struct Way {
    const char* name;
    std::function<std::string(TestServer&, const std::string& writer)> end_and_sign_in;
  };
  const Way ways[] = {
      {"sign-out",
       [](TestServer& s, const std::string& writer) {
         // Signing out ends the writer's own session. A new sign-in then stands for the new
         // device.
         EXPECT_EQ(s.post("/api/logout", Json::object(), writer).status, 200);
         return s.sign_in("sync@example.com");
       }},
      {"password reset",
       [](TestServer& s, const std::string&) {
         s.clock().advance_ms(60'000);
         EXPECT_EQ(s.post("/api/forgot", {{"email", "sync@example.com"}}).status, 200);
         // The reset uses the latest code issued for the account, and its reply body carries the
         // new session's token.
         const auto reset = s.post("/api/reset", {{"email", "sync@example.com"},
                                                  {"code", *s.latest_code("sync@example.com")},
                                                  {"password", "a new password"},
                                                  {"device", "Web · Linux"}});
         EXPECT_EQ(reset.status, 200) << reset.text;
         return reset.body.value("token", "");
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // A new server for each way, so each run starts with an empty store.
    server_ = std::make_unique<TestServer>(GetParam());
    // Reset ends every session, so there the first one writes; else a third, newest one.
    const std::string first = server_->sign_up("sync@example.com");
    // This second session's token is not kept. It exists only so that a third sign-in is the
    // newest session.
    server_->sign_in("sync@example.com");
    // A reset ends every session, so the first one can write. For sign-out, a third session opened
    // last is the writer.
    const std::string writer =
        std::string(way.name) == "password reset" ? first : server_->sign_in("sync@example.com");
    sync(writer, 0,
         {change("entries", "e1", at(1), {{"id", "e1"}}),
          change("entries", "e2", at(1), {{"id", "e2"}}),
          change("books", "b1", at(1), {{"id", "b1"}})});
    const std::string fresh = way.end_and_sign_in(*server_, writer);
    const auto pulled = sync(fresh, 0, {});
    // All three records the ended session wrote must reach the new device.
    EXPECT_EQ(pulled.body["changes"].size(), 3u) << pulled.text;
  }
}

// A call admitted for a session confirms, inside its own transaction, that the session is
// still there. These calls' tokens were checked when their heads came; the rest of each body
// comes only after the account was deleted, or the sign-in ended, meanwhile.
class InFlightSync {
 public:
  // Notes how many database calls have finished, then sends the head plus half the body. It waits
  // until another call finishes, which is the token check, so that whatever the test does next
  // happens after the token was accepted.
  InFlightSync(TestServer& server, const std::string& token, const std::vector<Json>& changes)
      : socket_(server.port()), body_(Json{{"cursor", 0}, {"changes", Json(changes)}}.dump()) {
    const auto checked = server.app().database_calls().done;
    EXPECT_TRUE(socket_.send_all(post_head("/api/sync", body_.size(), token) +
                                 body_.substr(0, body_.size() / 2)));
    EXPECT_TRUE(eventually([&] { return server.app().database_calls().done > checked; }))
        << "the token check did not run";
  }
  // Sends the rest of the body and gives the answer.
  RawAnswer finish() {
    // Sends the second half of the body, and only then reads the answer.
    EXPECT_TRUE(socket_.send_all(std::string_view(body_).substr(body_.size() / 2)));
    const auto answer = socket_.answer(std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "no answer";
    // A default RawAnswer stands in when none came. The failed expectation above already records
    // why.
    return answer.value_or(RawAnswer{});
  }

 private:
  Socket socket_;
  std::string body_;
};

std::string error_of(const RawAnswer& answer) {
  // Parsing with exceptions turned off gives a non-object for a bad body, and then the result is
  // an empty string.
  const auto body = Json::parse(answer.body, nullptr, false);
  return body.is_object() ? body.value("error", "") : "";
}

TEST_P(SyncHttp, ASyncInFlightWhileItsAccountIsDeletedNeverActsForTheNextSignUp) {
  // The newest account's call is under way when it deletes itself; a victim signs up next.
  const auto attacker = server_->sign_up("attacker@example.com");
  // The call is admitted with this account's token, and half of its body is sent, before the
  // account is deleted.
  InFlightSync call(*server_, attacker,
                    {change("entries", "planted", at(1), {{"by", "attacker"}})});
  ASSERT_EQ(server_->post("/api/account/delete", {{"password", "correct horse"}}, attacker).status,
            200);
  const auto victim = server_->sign_up("victim@example.com");
  // The next sign-up writes its first record while the earlier call is still open.
  const auto first = sync(victim, 0, {change("entries", "secret", at(2), {{"by", "victim"}})});
  EXPECT_EQ(first.body["changes"], Json::array()) << "a new account starts empty";

  const auto answer = call.finish();
  // The delayed call is refused as belonging to a deleted account and does not answer with the new
  // account's data.
  EXPECT_EQ(answer.status, 401) << answer.body;
  EXPECT_EQ(error_of(answer), "Your account no longer exists. Sign in again.");
  EXPECT_EQ(answer.body.find("secret"), std::string::npos) << "the victim's record went out";
  const auto pulled = sync(server_->sign_in("victim@example.com"), 0, {});
  ASSERT_EQ(pulled.body["changes"].size(), 1u) << pulled.text;
  EXPECT_EQ(pulled.body["changes"][0]["id"], "secret");
  auto c = server_->app().database().acquire();
  // The planted record is counted across all accounts, so it was stored nowhere.
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM records WHERE id = 'planted'").at(0).integer(0), 0);
}

TEST_P(SyncHttp, ASyncInFlightWhenAPasswordResetEndsItsSessionIs401AndStoresNothing) {
  // The phone's call is admitted, and then a password reset ends every session of the account.
  InFlightSync call(*server_, phone_, {change("entries", "late", at(1), {{"amount", 100}})});
  server_->clock().advance_ms(60'000);
  ASSERT_EQ(server_->post("/api/forgot", {{"email", "sync@example.com"}}).status, 200);
  ASSERT_EQ(server_
                ->post("/api/reset", {{"email", "sync@example.com"},
                                      {"code", *server_->latest_code("sync@example.com")},
                                      {"password", "another horse"},
                                      {"device", "d"}})
                .status,
            200);
  const auto answer = call.finish();
  EXPECT_EQ(answer.status, 401) << answer.body;
  EXPECT_EQ(error_of(answer), "Your sign-in has ended. Sign in again.");
  // The reset-ended call stored nothing.
  EXPECT_EQ(record_count(), 0);
}

// Every test runs on SQLite and on PostgreSQL, named by backend_test_name.
INSTANTIATE_TEST_SUITE_P(Backends, SyncHttp, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_test_name);

}  // namespace
}  // namespace dayfold::testing

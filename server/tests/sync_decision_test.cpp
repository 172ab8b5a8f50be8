// The pure sync decision, case by case: which copy of a record wins and what goes back to the
// device that sent a change.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "api/sync.h"

namespace dayfold {
namespace {

// Incoming changes come from kSession, so accepted rows read "from 7", while stored rows carry
// kOtherSession. kLastSeq is the last number before the request, so the first accepted row gets
// 41.
constexpr std::int64_t kSession = 7;
constexpr std::int64_t kOtherSession = 3;
constexpr std::int64_t kLastSeq = 40;

// stamp(5) gives "2024-05-01T10:00:05.000Z". Padding to two digits keeps every stamp the same
// length, so string order matches time order for seconds 0 to 59.
std::string stamp(int second) {
  return "2024-05-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
         ".000Z";
}

SyncChange edit(const std::string& store, const std::string& id, int second,
                const std::string& data) {
  return SyncChange{store, id, stamp(second), false, data};
}
SyncChange removal(const std::string& store, const std::string& id, int second) {
  return SyncChange{store, id, stamp(second), true, ""};
}
// Stored rows take seq 12 and kOtherSession. Answered rows are described without these, so only
// the winning copy's content is compared.
RecordRow stored_edit(const std::string& store, const std::string& id, int second,
                      const std::string& data) {
  return RecordRow{store, id, stamp(second), false, data, 12, kOtherSession};
}
RecordRow stored_removal(const std::string& store, const std::string& id, int second) {
  return RecordRow{store, id, stamp(second), true, "", 12, kOtherSession};
}

// What a decision comes to, in a form a table can spell: "store:id@second=data" per row, with
// "deleted" for a tombstone and the number each accepted row takes.
std::string describe(const RecordRow& row, bool with_seq) {
  // Characters 17 and 18 of a stamp are its seconds, as in "05" of "...10:00:05.000Z".
  std::string text = row.store + ":" + row.id + "@" + row.updated_at.substr(17, 2) + "=" +
                     (row.deleted ? "deleted" : row.data);
  if (with_seq) text += " #" + std::to_string(row.seq) + " from " + std::to_string(row.origin);
  return text;
}

TEST(DecideSync, TheNewerCopyWinsAndTheLoserHearsOfTheWinner) {
  struct Case {
    const char* name;
    std::vector<RecordRow> stored;
    std::vector<SyncChange> incoming;
    std::vector<std::string> accepted;
    std::vector<std::string> answered;
  };
  // In the equal-stamp case, `{"a": 1}` differs from the stored copy only by a space. The decision
  // therefore compares the text, not the parsed JSON. In the last case the accepted rows are
  // numbered 41 to 43 in request order, whatever their stamps.
  const Case cases[] = {
      {"a record the server has not seen is kept",
       {},
       {edit("entries", "e", 5, R"({"a":1})")},
       {R"(entries:e@05={"a":1} #41 from 7)"},
       {}},
      {"a newer edit replaces the stored copy",
       {stored_edit("entries", "e", 5, R"({"a":1})")},
       {edit("entries", "e", 6, R"({"a":2})")},
       {R"(entries:e@06={"a":2} #41 from 7)"},
       {}},
      {"an older edit loses and the stored copy goes back",
       {stored_edit("entries", "e", 5, R"({"a":1})")},
       {edit("entries", "e", 4, R"({"a":0})")},
       {},
       {R"(entries:e@05={"a":1})"}},
      {"equal stamps and the same text are a repeat: nothing changes, nothing goes back",
       {stored_edit("entries", "e", 5, R"({"a":1})")},
       {edit("entries", "e", 5, R"({"a":1})")},
       {},
       {}},
      {"equal stamps with another text: the stored copy wins",
       {stored_edit("entries", "e", 5, R"({"a":1})")},
       {edit("entries", "e", 5, R"({"a": 1})")},
       {},
       {R"(entries:e@05={"a":1})"}},
      {"a newer deletion of an edited record leaves a tombstone",
       {stored_edit("parties", "p", 5, R"({"n":"A"})")},
       {removal("parties", "p", 6)},
       {"parties:p@06=deleted #41 from 7"},
       {}},
      {"an edit older than a deletion loses to the tombstone",
       {stored_removal("parties", "p", 6)},
       {edit("parties", "p", 5, R"({"n":"B"})")},
       {},
       {"parties:p@06=deleted"}},
      {"an edit newer than a deletion brings the record back",
       {stored_removal("parties", "p", 6)},
       {edit("parties", "p", 7, R"({"n":"C"})")},
       {R"(parties:p@07={"n":"C"} #41 from 7)"},
       {}},
      {"a deletion with the stamp of the stored edit loses to it",
       {stored_edit("books", "b", 5, R"({"x":1})")},
       {removal("books", "b", 5)},
       {},
       {R"(books:b@05={"x":1})"}},
      {"a repeated deletion is a repeat",
       {stored_removal("books", "b", 5)},
       {removal("books", "b", 5)},
       {},
       {}},
      {"the same id in another store is another record",
       {stored_edit("books", "same", 9, R"({"book":1})")},
       {edit("categories", "same", 1, R"({"cat":1})")},
       {R"(categories:same@01={"cat":1} #41 from 7)"},
       {}},
      {"a record named twice in one request: the newer copy is kept once, the older hears of it",
       {},
       {edit("entries", "e", 6, R"({"v":6})"), edit("entries", "e", 5, R"({"v":5})")},
       {R"(entries:e@06={"v":6} #41 from 7)"},
       {R"(entries:e@06={"v":6})"}},
      {"accepted rows take numbers in the order they were accepted",
       {stored_edit("entries", "old", 1, R"({})")},
       {edit("entries", "x", 1, "{}"), edit("entries", "old", 2, "{}"),
        edit("entries", "y", 1, "{}")},
       {"entries:x@01={} #41 from 7", "entries:old@02={} #42 from 7", "entries:y@01={} #43 from 7"},
       {}},
  };
  // SCOPED_TRACE puts the case's name on any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decide_sync(c.incoming, c.stored, kLastSeq, kSession);
    std::vector<std::string> accepted, answered;
    for (const auto& row : decision.accepted) accepted.push_back(describe(row, true));
    for (const auto& row : decision.answered) answered.push_back(describe(row, false));
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(answered, c.answered);
    // The sequence number advances exactly once per accepted row; for example, three accepted rows
    // move 40 to 43.
    EXPECT_EQ(decision.last_seq, kLastSeq + static_cast<std::int64_t>(c.accepted.size()));
  }
}

// The store "settings" is not among the four allowed, so parse_sync_request throws before
// decide_sync is ever reached.
TEST(DecideSync, AStoreTheServerDoesNotKeepNeverReachesTheDecision) {
  // The request is refused whole before any copy is weighed.
  const std::string body =
      R"({"cursor":0,"changes":[{"store":"settings","id":"pin","updatedAt":")" + stamp(1) +
      R"(","deleted":false,"data":{"value":"1234"}}]})";
  // FAIL runs only if nothing was thrown. An exception that is not an ApiError escapes the test
  // and fails it as well.
  try {
    parse_sync_request(body);
    FAIL() << "a change of an unknown store was taken";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()),
              "changes[0].store must be \"books\", \"entries\", \"categories\" or \"parties\".");
  }
}

TEST(PageLength, AnAnswerEndsAtTwoThousandRecordsOrOnceItPassesItsBytes) {
  // Builds rows numbered 1, 2, 3 and so on with the given data sizes.
  const auto sizes = [](std::vector<std::int64_t> bytes) {
    std::vector<queries::RecordSize> out;
    std::int64_t seq = 0;
    for (const auto b : bytes) out.push_back({++seq, b});
    return out;
  };
  // o is the fixed cost counted for each record on top of its data bytes.
  const std::int64_t o = kRecordOverheadBytes;
  EXPECT_EQ(page_length(sizes({}), 2000, 1000), 0u);
  EXPECT_EQ(page_length(sizes({10, 10, 10}), 2, 1000), 2u) << "the row limit";
  // Two rows bring the total exactly to the budget, so the page ends after the second. With one
  // byte more, the total is still under budget after two rows, so the third row is taken even
  // though it passes the budget.
  EXPECT_EQ(page_length(sizes({100, 100, 100}), 2000, 2 * (100 + o)), 2u)
      << "the row that reaches the budget is the last";
  EXPECT_EQ(page_length(sizes({100, 100, 100}), 2000, 2 * (100 + o) + 1), 3u);
  // The first row alone, 5000 plus overhead, is over 1000 but is still taken, so a page holds at
  // least one row whenever rows remain.
  EXPECT_EQ(page_length(sizes({5000, 1}), 2000, 1000), 1u) << "one row goes however large";
}

}  // namespace
}  // namespace dayfold

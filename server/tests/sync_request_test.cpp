// Reading sync request bodies: record texts cut out exactly, whatever the strings inside hold.
#include "api/sync_request.h"

#include <gtest/gtest.h>

#include "api/errors.h"

namespace dayfold {
namespace {

TEST(ParseSyncRequest, CutsOutEachRecordTextExactlyEvenWithBracketsAndQuotesInStrings) {
  // The record text holds closing brackets, quotes, backslashes and commas inside strings. A cut
  // made by counting brackets alone would end it too early.
  const std::string a = R"({"note":"a } ] \" \\ , {","x":[1,{"y":"]"}]})";
  const std::string b = "{ }";
  // This body has whitespace around tokens, data placed first in one change, the data member name
  // written with an escape in another, and cursor after changes.
  const std::string body =
      std::string(R"( { "changes" : [ {"data":)") + a +
      R"(,"store":"books","id":"b\"1","updatedAt":"2024-01-02T03:04:05.678Z","deleted":false},)" +
      R"({"store":"entries","d\u0061ta":)" + b +
      R"(,"id":"e","updatedAt":"2024-01-02T03:04:05.678Z","deleted":false},)" +
      R"({"store":"parties","id":"p","updatedAt":"2024-01-02T03:04:05.678Z","deleted":true,"data":{"ignored":1}}],)" +
      R"("cursor": 42 } )";
  const auto request = parse_sync_request(body);
  EXPECT_EQ(request.cursor, 42);
  ASSERT_EQ(request.changes.size(), 3u);
  // data is the record's exact text, and b keeps its inner space.
  EXPECT_EQ(request.changes[0].data, a);
  EXPECT_EQ(request.changes[0].id, "b\"1");
  EXPECT_EQ(request.changes[1].data, b) << "member names are compared decoded";
  EXPECT_TRUE(request.changes[2].deleted);
  EXPECT_EQ(request.changes[2].data, "") << "a deletion keeps no record";
}

TEST(ParseSyncRequest, RefusesDuplicateFieldsInAChange) {
  // The second "id" member repeats the first, so the change is refused rather than keeping one of
  // the two.
  const std::string body =
      R"({"cursor":0,"changes":[{"store":"books","id":"a","id":"b","updatedAt":"2024-01-02T03:04:05.678Z","deleted":false,"data":{}}]})";
  try {
    parse_sync_request(body);
    FAIL() << "a duplicate field was accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "changes[0].id appears twice.");
  }
}

TEST(ParseSyncRequest, RefusesEachMalformedBodyWithTheFirstMistakeInReadingOrder) {
  const std::string ok =
      R"({"store":"books","id":"b","updatedAt":"2024-01-02T03:04:05.678Z","deleted":false,"data":{}})";
  // The expected messages show an order: a body opening with '[' fails as not an object even when
  // broken, an unterminated object fails as invalid JSON before its bad cursor, and within a
  // change the first bad member read is reported. 9223372036854775808 is one past the largest
  // signed 64-bit value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "The request body is not valid JSON."},
      {"[1,2]", "The request must be a JSON object with \"cursor\" and \"changes\"."},
      {"[garbage", "The request must be a JSON object with \"cursor\" and \"changes\"."},
      {"tru", "The request body is not valid JSON."},
      {R"({"cursor":0,"changes":[]} x)", "The request body is not valid JSON."},
      {R"({"cursor":01,"changes":[]})", "The request body is not valid JSON."},
      {R"({"cursor":0,"changes":[],"x":1e999})", "The request body is not valid JSON."},
      {R"({"cursor":0,"changes":[],"x":"\ud800"})", "The request body is not valid JSON."},
      {"{\"cursor\":0,\"changes\":[],\"x\":\"\xC0\xAF\"}", "The request body is not valid JSON."},
      {"{\"cursor\":0,\"changes\":[],\"x\":\"\t\"}", "The request body is not valid JSON."},
      {R"({"cursor":1.0,"changes":[]})",
       "The field \"cursor\" must be a whole number of 0 or more."},
      {R"({"cursor":9223372036854775808,"changes":[]})",
       "The field \"cursor\" must be a whole number of 0 or more."},
      {R"({"cursor":-1,"changes":{}})",
       "The field \"cursor\" must be a whole number of 0 or more."},
      {R"({"cursor":-1,"changes":[] )", "The request body is not valid JSON."},
      {R"({"curs\u006fr":0,"cursor":1})", "The field \"cursor\" appears twice."},
      {R"({"cursor":0,"changes":[)" + ok + R"(,{"id":"a","i\u0064":"b"}]})",
       "changes[1].id appears twice."},
      {R"({"cursor":0,"changes":[)" + ok + R"(,7]})", "changes[1] must be an object."},
      {R"({"cursor":0,"changes":[{"store":1,"deleted":"no"}]})", "changes[0].store must be text."},
      {R"({"cursor":0,"changes":[{"deleted":"no","store":1}]})",
       "changes[0].deleted must be true or false."},
      {R"({"cursor":0,"changes":[{"store":"books","id":"b","updatedAt":"2024-01-02T03:04:05.678Z","deleted":false,"data":"{}"}]})",
       "changes[0].data must be the record (an object) unless \"deleted\" is true."},
  };
  // Each case must throw an ApiError with status 400 and exactly this text.
  for (const auto& [body, expected] : cases) {
    try {
      parse_sync_request(body);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400) << body;
      EXPECT_EQ(std::string(e.what()), expected) << body;
    }
  }
}

TEST(ParseSyncRequest, RefusesARecordTooDeepOrTooLargeForAnyPageToMake) {
  // Builds a body holding one change with the given data text, live unless deleted is set.
  const auto body_with = [](const std::string& data, bool deleted = false) {
    return R"({"cursor":0,"changes":[{"store":"books","id":"b","updatedAt":"2024-01-02T03:04:05.678Z","deleted":)" +
           std::string(deleted ? "true" : "false") + R"(,"data":)" + data + "}]}";
  };
  // nested(1) gives "{}", and nested(3) gives {"a":{"a":{}}}, so depth counts the levels of
  // objects.
  const auto nested = [](size_t depth) {
    std::string data;
    for (size_t i = 1; i < depth; ++i) data += R"({"a":)";
    data += "{}";
    for (size_t i = 1; i < depth; ++i) data += '}';
    return data;
  };
  // The 11 bytes of wrapper plus bytes - 11 x's give text of exactly the requested length.
  const auto sized = [](size_t bytes) {
    return R"({"note":")" + std::string(bytes - 11, 'x') + R"("})";
  };
  ASSERT_EQ(sized(kMaxRecordBytes).size(), kMaxRecordBytes);
  // At exactly the depth limit and exactly the size limit, a record is still accepted.
  EXPECT_EQ(parse_sync_request(body_with(nested(kMaxRecordDepth))).changes.size(), 1u);
  EXPECT_EQ(parse_sync_request(body_with(sized(kMaxRecordBytes))).changes.size(), 1u);

  const std::string deep = std::string(3'000'000, '[') + std::string(3'000'000, ']');
  // Depth is refused even for a deletion, whose data is dropped. A deep value outside changes gets
  // the general message.
  const std::pair<std::string, std::string> refused[] = {
      {body_with(nested(kMaxRecordDepth + 1)),
       "changes[0].data is nested too deeply: a record may nest at most 16 levels."},
      {body_with(deep, true),
       "changes[0].data is nested too deeply: a record may nest at most 16 levels."},
      {body_with(sized(kMaxRecordBytes + 1)),
       "changes[0].data is too large: a record may take at most 64 KiB."},
      {R"({"cursor":0,"x":)" + deep + R"(,"changes":[]})",
       "A value is nested too deeply: a record may nest at most 16 levels."},
  };
  for (const auto& [body, expected] : refused) {
    try {
      parse_sync_request(body);
      ADD_FAILURE() << "accepted: " << body.substr(0, 200);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // For a deletion, data is not kept, so an oversize record passes and comes back empty.
  EXPECT_EQ(parse_sync_request(body_with(sized(kMaxRecordBytes + 1), true)).changes[0].data, "")
      << "a deletion keeps no record, so its size does not matter";
}

TEST(IsTimestamp, AcceptsOnlyTheTwentyFourCharacterUtcForm) {
  for (const char* good : {"2024-05-01T09:30:00.000Z", "1999-12-31T23:59:59.999Z"})
    EXPECT_TRUE(is_timestamp(good)) << good;
  // Rejected forms: no milliseconds, a space instead of T, month 00, hour 24, a sign in place of
  // Z, an extended year, and empty text.
  for (const char* bad : {"2024-05-01T09:30:00Z", "2024-05-01 09:30:00.000Z",
                          "2024-00-01T09:30:00.000Z", "2024-05-01T24:00:00.000Z",
                          "2024-05-01T09:30:00.000+", "+012024-05-01T09:30:00.000Z", ""}) {
    EXPECT_FALSE(is_timestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace dayfold

// Reading sync request bodies: record texts cut out exactly, whatever the strings inside hold.
#include "api/sync_request.h"

#include <gtest/gtest.h>

#include "api/errors.h"

namespace dayfold {
namespace {

TEST(ParseSyncRequest, CutsOutEachRecordTextExactlyEvenWithBracketsAndQuotesInStrings) {
  const std::string a = R"({"note":"a } ] \" \\ , {","x":[1,{"y":"]"}]})";
  const std::string b = "{ }";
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
  EXPECT_EQ(request.changes[0].data, a);
  EXPECT_EQ(request.changes[0].id, "b\"1");
  EXPECT_EQ(request.changes[1].data, b) << "member names are compared decoded";
  EXPECT_TRUE(request.changes[2].deleted);
  EXPECT_EQ(request.changes[2].data, "") << "a deletion keeps no record";
}

TEST(ParseSyncRequest, RefusesDuplicateFieldsInAChange) {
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

TEST(IsTimestamp, AcceptsOnlyTheTwentyFourCharacterUtcForm) {
  for (const char* good : {"2024-05-01T09:30:00.000Z", "1999-12-31T23:59:59.999Z"})
    EXPECT_TRUE(is_timestamp(good)) << good;
  for (const char* bad : {"2024-05-01T09:30:00Z", "2024-05-01 09:30:00.000Z",
                          "2024-00-01T09:30:00.000Z", "2024-05-01T24:00:00.000Z",
                          "2024-05-01T09:30:00.000+", "+012024-05-01T09:30:00.000Z", ""}) {
    EXPECT_FALSE(is_timestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace dayfold

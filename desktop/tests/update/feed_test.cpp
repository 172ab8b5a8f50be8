// The release feed: which texts are feeds, what a feed offers this program, and the answers
// of a feed address.
#include "core/update/feed.hpp"

#include <gtest/gtest.h>

#include "core/update/targets.hpp"

namespace dayfold::update {
namespace {

// Checks parse_feed, which turns feed text into a version, notes and per-system targets, then
// offer_from_feed, which picks a target for this system only when the feed's version is newer than
// the running one. read_feed_answer decides from an HTTP status and body whether there is a feed,
// no update or an error. Separate tests pin down the RFC 3339 date check and the absolute-address
// check the parser relies on. Small helpers build feed text from fragments so each row changes one
// field.
constexpr const char* kTarget = R"({"url":"https://example.test/p.zip","signature":"c2ln"})";

// Callers end the fields before platforms with a comma themselves.
std::string feed_with(const std::string& fields) {
  return "{" + fields + "}";
}
std::string platforms(const std::string& entries) {
  return R"("platforms":{)" + entries + "}";
}

TEST(Feed, AcceptsWellFormedFeedsAndRejectsTheRest) {
  // One valid linux-x86_64 entry, reused by most rows so only the field under test varies.
  const std::string ok_platforms = platforms(R"("linux-x86_64":)" + std::string(kTarget));
  // Rows show the parse rules: exactly one of version or name is set (null counts as absent), any
  // number of lowercase leading "v"s are dropped while "V" fails, a version needs three parts,
  // pub_date needs a time and a zone, platforms null falls back to a top-level url and signature,
  // and every platform entry is validated, even one for another system.
  const struct {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"minimal", feed_with(R"("version":"1.2.0",)" + ok_platforms), true},
      {"all keys",
       feed_with(R"("version":"1.2.0","notes":"Fixes","pub_date":"2025-03-01T10:00:00Z",)" +
                 ok_platforms),
       true},
      {"unknown keys ignored", feed_with(R"("version":"1.2.0","extra":[1,2],)" + ok_platforms),
       true},
      {"leading v", feed_with(R"("version":"v1.2.0",)" + ok_platforms), true},
      {"several leading vs", feed_with(R"("version":"vv1.2.0",)" + ok_platforms), true},
      {"name in place of version", feed_with(R"("name":"1.2.0",)" + ok_platforms), true},
      {"name null beside version", feed_with(R"("version":"1.2.0","name":null,)" + ok_platforms),
       true},
      {"pub_date with offset",
       feed_with(R"("version":"1.2.0","pub_date":"2025-03-01T15:30:00+05:30",)" + ok_platforms),
       true},
      {"pub_date with fraction",
       feed_with(R"("version":"1.2.0","pub_date":"2025-03-01T10:00:00.123Z",)" + ok_platforms),
       true},
      {"pub_date null", feed_with(R"("version":"1.2.0","pub_date":null,)" + ok_platforms), true},
      {"flat form",
       feed_with(R"("version":"1.2.0","url":"https://example.test/p.zip","signature":"c2ln")"),
       true},
      {"platforms null means flat form",
       feed_with(R"("version":"1.2.0","platforms":null,"url":"https://e.test/p","signature":"s")"),
       true},
      {"empty platforms", feed_with(R"("version":"1.2.0","platforms":{})"), true},
      {"target with extra keys",
       feed_with(
           R"("version":"1.2.0",)" +
           platforms(R"("linux-x86_64":{"url":"https://e.test/p","signature":"s","size":3})")),
       true},

      {"not JSON", "version: 1.2.0", false},
      {"not an object", R"(["1.2.0"])", false},
      {"no version", feed_with(ok_platforms), false},
      {"version and name", feed_with(R"("version":"1.2.0","name":"1.2.0",)" + ok_platforms), false},
      {"invalid version", feed_with(R"("version":"1.2",)" + ok_platforms), false},
      {"version a word", feed_with(R"("version":"latest",)" + ok_platforms), false},
      {"version a number", feed_with(R"("version":1.2,)" + ok_platforms), false},
      {"capital V", feed_with(R"("version":"V1.2.0",)" + ok_platforms), false},
      {"pub_date a word", feed_with(R"("version":"1.2.0","pub_date":"yesterday",)" + ok_platforms),
       false},
      {"pub_date without time",
       feed_with(R"("version":"1.2.0","pub_date":"2025-03-01",)" + ok_platforms), false},
      {"pub_date without zone",
       feed_with(R"("version":"1.2.0","pub_date":"2025-03-01T10:00:00",)" + ok_platforms), false},
      {"pub_date not a day",
       feed_with(R"("version":"1.2.0","pub_date":"2025-02-30T10:00:00Z",)" + ok_platforms), false},
      {"notes not text", feed_with(R"("version":"1.2.0","notes":5,)" + ok_platforms), false},
      {"platforms not an object", feed_with(R"("version":"1.2.0","platforms":[])"), false},
      {"malformed entry of another system",
       feed_with(R"("version":"1.2.0",)" +
                 platforms(R"("linux-x86_64":)" + std::string(kTarget) +
                           R"(,"darwin-aarch64":{"url":"https://e.test/p"})")),
       false},
      {"entry without url",
       feed_with(R"("version":"1.2.0",)" + platforms(R"("linux-x86_64":{"signature":"s"})")),
       false},
      {"entry url not a URL",
       feed_with(R"("version":"1.2.0",)" +
                 platforms(R"("linux-x86_64":{"url":"p.zip","signature":"s"})")),
       false},
      {"entry url null",
       feed_with(R"("version":"1.2.0",)" +
                 platforms(R"("linux-x86_64":{"url":null,"signature":"s"})")),
       false},
      {"entry not an object",
       feed_with(R"("version":"1.2.0",)" + platforms(R"("linux-x86_64":"https://e.test/p")")),
       false},
      {"flat form without signature", feed_with(R"("version":"1.2.0","url":"https://e.test/p")"),
       false},
      {"flat form without url", feed_with(R"("version":"1.2.0","signature":"s")"), false},
  };
  for (const auto& c : cases) {
    auto feed = parse_feed(c.body);
    // The error message is read only when parsing failed; an ok result has none.
    EXPECT_EQ(feed.ok(), c.ok) << c.name << ": " << (feed ? "" : feed.error().message);
  }
}

TEST(Feed, KeepsTheParsedVersionAndTheTargets) {
  auto feed = parse_feed(feed_with(R"("version":"v1.2.0-rc.1+7","notes":"n",)" +
                                   platforms(R"("linux-x86_64":)" + std::string(kTarget))));
  ASSERT_TRUE(feed);
  // The leading "v" is dropped but the pre-release and build parts are kept.
  EXPECT_EQ(to_string(feed.value().version), "1.2.0-rc.1+7");
  EXPECT_EQ(feed.value().notes, "n");
  ASSERT_EQ(feed.value().platforms.count("linux-x86_64"), 1u);
  EXPECT_EQ(feed.value().platforms.at("linux-x86_64").url, "https://example.test/p.zip");
  EXPECT_EQ(feed.value().platforms.at("linux-x86_64").signature, "c2ln");
}

// Lowercase "t" and "z", second 60, "-00:00" and 29 February of leap year 2024 pass; 29 February
// 2023, hour 24, an offset without a colon, an empty fraction and trailing text fail.
TEST(Feed, Rfc3339DateTimes) {
  for (const char* good :
       {"2025-03-01T10:00:00Z", "2025-03-01T15:30:00+05:30", "2025-03-01t10:00:00z",
        "2024-02-29T23:59:60-00:00", "2025-12-31T00:00:00.5+14:00"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  for (const char* bad :
       {"2025-03-01", "2025-03-01T10:00Z", "2025-03-01 10:00:00Z", "2025-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:00:00+0530",
        "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00Z ", "soon", ""}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

std::string entry(const std::string& key) {
  return "\"" + key + R"(":{"url":"https://e.test/)" + key +
         R"(","signature":"sig-https://e.test/)" + key + "\"}";
}

// As the both-keys rows show, the kind-specific key (-nsis, -zip) wins over the plain one. A newer
// feed with neither key is an error, while an older one is just no update. A pre-release of the
// running 1.1.1 is not offered, but 1.1.1+5 is.
TEST(Feed, OffersTheFirstPresentTargetKeyOnlyWhenNewer) {
  const Version running = *parse_version("1.1.1");
  const struct {
    std::string name;
    System system;
    std::string version;
    std::vector<std::string> keys;  // present in "platforms"
    std::string expect;             // offered key; "" no update; "error" a failed check
  } cases[] = {
      {"windows, only the plain key",
       System::windows,
       "1.2.0",
       {"windows-x86_64"},
       "windows-x86_64"},
      {"windows, both keys",
       System::windows,
       "1.2.0",
       {"windows-x86_64", "windows-x86_64-nsis"},
       "windows-x86_64-nsis"},
      {"windows, only the kind key",
       System::windows,
       "1.2.0",
       {"windows-x86_64-nsis"},
       "windows-x86_64-nsis"},
      {"windows, neither key, newer", System::windows, "1.2.0", {"linux-x86_64"}, "error"},
      {"windows, neither key, older", System::windows, "1.0.0", {"linux-x86_64"}, ""},
      {"windows, key case differs", System::windows, "1.2.0", {"Windows-x86_64"}, "error"},
      {"linux, only the plain key", System::linux, "1.2.0", {"linux-x86_64"}, "linux-x86_64"},
      {"linux, both keys",
       System::linux,
       "1.2.0",
       {"linux-x86_64", "linux-x86_64-zip"},
       "linux-x86_64-zip"},
      {"linux, neither key, newer", System::linux, "1.2.0", {"windows-x86_64-nsis"}, "error"},
      {"linux, neither key, older", System::linux, "1.1.0", {"windows-x86_64"}, ""},
      {"same version", System::linux, "1.1.1", {"linux-x86_64"}, ""},
      {"pre-release of the same", System::linux, "1.1.1-beta", {"linux-x86_64"}, ""},
      {"next patch", System::linux, "1.1.2", {"linux-x86_64"}, "linux-x86_64"},
      {"build metadata", System::linux, "1.1.1+5", {"linux-x86_64"}, "linux-x86_64"},
  };
  for (const auto& c : cases) {
    std::string entries;
    // Joins the entries with commas; no row has an empty key list.
    for (const auto& key : c.keys) entries += (entries.empty() ? "" : ",") + entry(key);
    auto feed = parse_feed(feed_with(R"("version":")" + c.version + R"(",)" + platforms(entries)));
    ASSERT_TRUE(feed) << c.name;
    auto offer = offer_from_feed(feed.value(), running, target_keys(c.system));
    // Three outcomes: a failed result, an ok result holding nothing, or an offer whose url,
    // signature and version belong to the expected key.
    if (c.expect == "error") {
      EXPECT_FALSE(offer) << c.name;
    } else if (c.expect.empty()) {
      ASSERT_TRUE(offer) << c.name;
      EXPECT_FALSE(offer.value()) << c.name;
    } else {
      ASSERT_TRUE(offer && offer.value()) << c.name;
      EXPECT_EQ(offer.value()->url, "https://e.test/" + c.expect) << c.name;
      EXPECT_EQ(offer.value()->signature, "sig-https://e.test/" + c.expect) << c.name;
      EXPECT_EQ(offer.value()->version, c.version) << c.name;
    }
  }
}

// With no platforms object the top-level url serves every system.
TEST(Feed, TheFlatFormServesEverySystemAndTheOfferNamesTheVersionWithoutV) {
  auto feed = parse_feed(R"({"version":"v1.2.0","url":"https://e.test/p","signature":"s"})");
  ASSERT_TRUE(feed);
  for (System system : {System::windows, System::linux}) {
    auto offer = offer_from_feed(feed.value(), *parse_version("1.1.1"), target_keys(system));
    ASSERT_TRUE(offer && offer.value());
    EXPECT_EQ(offer.value()->version, "1.2.0");
    EXPECT_EQ(offer.value()->url, "https://e.test/p");
  }
}

// 200 and 203 with a valid body give a feed; 204 means no update whatever the body; an empty or
// non-JSON body on 200 and the 404, 500, 301 and 199 statuses are errors.
TEST(Feed, AnswersOfAFeedAddress) {
  const std::string good = R"({"version":"1.2.0","url":"https://e.test/p","signature":"s"})";
  const struct {
    long status;
    std::string body;
    const char* expect;  // "feed", "none" (no update) or "error"
  } cases[] = {
      {200, good, "feed"},  {203, good, "feed"},      {204, "", "none"},    {204, good, "none"},
      {200, "", "error"},   {200, "<html>", "error"}, {404, good, "error"}, {500, good, "error"},
      {301, good, "error"}, {199, good, "error"},
  };
  for (const auto& c : cases) {
    auto answer = read_feed_answer(c.status, c.body);
    // Folds the result-of-optional into one word so rows compare as text.
    std::string got = !answer ? "error" : answer.value() ? "feed" : "none";
    EXPECT_EQ(got, c.expect) << c.status << " " << c.body;
  }
}

TEST(Feed, AbsoluteUrls) {
  for (const char* good :
       {"https://dayfold.example/desktop/latest.json", "http://127.0.0.1:8443/x", "HTTPS://E.TEST",
        "https://user@host/p", "file:///tmp/x", "ftp://e.test/f", "mailto:a@b.c"}) {
    EXPECT_TRUE(is_absolute_url(good)) << good;
  }
  for (const char* bad :
       {"", "latest.json", "/desktop/latest.json", "//e.test/x", "https:", "https://", "https:///x",
        "https://e .test/", "1http://e.test", "://e.test"}) {
    EXPECT_FALSE(is_absolute_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace dayfold::update

// The JSON reader's grammar, case by case: what it takes, what it refuses, and what it gives
// back (kinds, decoded strings, the exact text of a value).
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dayfold {
namespace {

// Reads one whole text as a single value: its kind, or the reader's refusal.
struct Outcome {
  std::optional<JsonKind> kind;
  std::optional<JsonError::Kind> error;
  bool trailing = false;  // a value was read but bytes other than blanks follow it
};

Outcome read_whole(std::string_view text, size_t max_depth = 16) {
  Outcome outcome;
  try {
    JsonReader reader(text, max_depth);
    outcome.kind = reader.value();
    outcome.trailing = !reader.at_end();
  } catch (const JsonError& e) {
    outcome.kind.reset();
    outcome.error = e.kind();
  }
  return outcome;
}

bool accepted(std::string_view text) {
  const auto outcome = read_whole(text);
  return outcome.kind && !outcome.trailing;
}

std::string decoded(std::string_view quoted) {
  JsonReader reader(quoted, 1);
  std::string out;
  reader.string(out);
  EXPECT_TRUE(reader.at_end()) << quoted;
  return out;
}

TEST(JsonReader, NumbersFollowTheGrammarAndWholeOnesWithinInt64AreCounts) {
  const std::pair<const char*, std::optional<JsonKind>> cases[] = {
      {"0", JsonKind::count},
      {"-0", JsonKind::count},
      {"42", JsonKind::count},
      {"9223372036854775807", JsonKind::count},
      {"9223372036854775808", JsonKind::other},
      {"-1", JsonKind::other},
      {"1.5", JsonKind::other},
      {"1.0", JsonKind::other},
      {"1e5", JsonKind::other},
      {"1E+5", JsonKind::other},
      {"2e-5", JsonKind::other},
      {"123456789012345678901234567890", JsonKind::other},
      {"1.7976931348623157e308", JsonKind::other},
      {"01", std::nullopt},
      {"-", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    const auto outcome = read_whole(text);
    if (kind) {
      EXPECT_EQ(outcome.kind, kind) << text;
      EXPECT_FALSE(outcome.trailing) << text;
    } else {
      EXPECT_FALSE(outcome.kind && !outcome.trailing) << text << " was taken";
    }
  }
  JsonReader reader("9223372036854775807", 1);
  reader.value();
  EXPECT_EQ(reader.count(), INT64_MAX);
}

TEST(JsonReader, EscapesDecodeAndAnythingElseAfterABackslashIsRefused) {
  EXPECT_EQ(decoded(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(decoded(R"("\u0041\u00e9\u20AC")"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(decoded(R"("\u0000")"), std::string(1, '\0')) << "an escaped NUL is a character";
  for (const char* bad : {R"("\a")", R"("\x41")", R"("\u12")", R"("\u12G4")", R"("\')",
                          R"("\U0041")", R"("abc)", "\"\\"}) {
    EXPECT_FALSE(accepted(bad)) << bad;
  }
}

TEST(JsonReader, SurrogatesMustComeInPairsAndRawUtf8MustBeWellFormed) {
  EXPECT_EQ(decoded(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(accepted("\"\xF0\x9F\x98\x80 caf\xC3\xA9\""));
  const char* bad[] = {
      R"("\ud83d")",           // a high surrogate alone
      R"("\ude00")",           // a low surrogate alone
      R"("\ud83d\u0041")",     // a high one followed by no low one
      R"("\ud83dx")",          // ... or by plain text
      "\"\xED\xA0\x80\"",      // a surrogate written as raw UTF-8
      "\"\xC0\xAF\"",          // an overlong form
      "\"\xE0\x80\xAF\"",      // another overlong form
      "\"\xF5\x80\x80\x80\"",  // beyond U+10FFFF
      "\"\xC3\"",              // a sequence cut short
      "\"\x80\"",              // a continuation byte alone
      "\"\xFF\"",              // never valid
  };
  for (const char* text : bad) EXPECT_FALSE(accepted(text)) << testing::PrintToString(text);
}

TEST(JsonReader, ControlCharactersInsideStringsMustBeEscaped) {
  for (const char c : {'\t', '\n', '\r', '\x01', '\x1f'}) {
    const std::string text = std::string("\"a") + c + "b\"";
    EXPECT_FALSE(accepted(text)) << static_cast<int>(c);
  }
  EXPECT_FALSE(accepted(std::string("\"a\0b\"", 5))) << "a raw NUL";
  EXPECT_TRUE(accepted("\"a\x7f b\"")) << "DEL is not a control character in JSON";
}

TEST(JsonReader, NestingBeyondTheLimitIsRefusedAsTooDeepWithoutUsingTheCallStack) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool ok;
  };
  const Case cases[] = {
      {"[]", 1, true},
      {"[[]]", 1, false},
      {"[[[]]]", 3, true},
      {"[[[[]]]]", 3, false},
      {R"({"a":{"b":{"c":1}}})", 3, true},
      {R"({"a":{"b":{"c":{}}}})", 3, false},
      {R"([1,[2,[3]],{"x":[4]}])", 3, true},
      {"1", 0, true},
      {"{}", 0, false},
  };
  for (const auto& c : cases) {
    const auto outcome = read_whole(c.text, c.max_depth);
    if (c.ok) {
      EXPECT_TRUE(outcome.kind) << c.text;
    } else {
      EXPECT_EQ(outcome.error, JsonError::Kind::too_deep) << c.text;
    }
  }
  const size_t depth = 3'000'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(read_whole(deep).error, JsonError::Kind::too_deep);
}

TEST(JsonReader, RepeatedMemberNamesAreLeftToTheCallerWhoGetsThemDecoded) {
  // A record is kept as sent, repeats included; the objects whose fields the server reads
  // refuse repeats itself, comparing the decoded names.
  EXPECT_TRUE(accepted(R"({"a":1,"a":2})"));
  JsonReader reader(R"({"a\u0062":1,"ab":2})", 4);
  reader.expect('{');
  EXPECT_EQ(reader.name(), "ab");
  reader.expect(':');
  reader.value();
  reader.expect(',');
  EXPECT_EQ(reader.name(), "ab");
}

TEST(JsonReader, OnlyBlanksMayFollowAValueAndANulByteEndsTheText) {
  const std::pair<std::string, bool> cases[] = {
      {"1 \n\t\r", true},
      {"\xEF\xBB\xBF{}", true},
      {"{} {}", false},
      {"1 x", false},
      {"[1]]", false},
      {"true false", false},
      {std::string("{}\0junk", 7), true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(accepted(text), ok) << text;
  for (const char* bad : {"", " ", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"1}", "{1:2}", "[1 2]",
                          "'a'", "{\"a\":}"}) {
    EXPECT_FALSE(accepted(bad)) << bad;
  }
}

TEST(JsonReader, AValueIsCutOutExactlyAsWrittenWhateverItsStringsHold) {
  const std::string value = R"({ "note" : "a } ] \" \\ , {", "x":[1,{"y":"]"}] , "n":1.50 })";
  const std::string text = "[" + value + " , 2]";
  JsonReader reader(text, 4);
  reader.expect('[');
  reader.peek();
  const size_t start = reader.position();
  EXPECT_EQ(reader.value(), JsonKind::object);
  EXPECT_EQ(reader.since(start), value);
}

}  // namespace
}  // namespace dayfold

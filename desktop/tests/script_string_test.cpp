// The one escaper for text crossing into script: the output is a JSON string that reads
// back as the input and can end no string, comment or script element.
#include "core/script_string.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dayfold {
namespace {

TEST(ScriptString, QuotesTextSoItReadsBackUnchanged) {
  const char* inputs[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\r\ttab",
      "\x01\x1f\x7f",
      "caf\u00e9 \u0939\u093f\u0902 \U0001F600",
      "</script><script>alert(1)</script>",
      "'); alert(1); ('",
      "\u2028\u2029",
      "a & b > c < d",
  };
  for (const char* input : inputs) {
    const std::string quoted = script_string(input);
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), input) << quoted;
  }
}

TEST(ScriptString, LeavesNothingThatCanBreakOutOfAScript) {
  const struct {
    const char* input;
    const char* quoted;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"<!--", R"("\u003c!--")"},
      {"'", R"("\u0027")"},
      {"&amp;", R"("\u0026amp;")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00", R"("")"},
      {"\x7f", R"("\u007f")"},
      {"bad\xff", R"("bad�")"},
      {"\xed\xa0\x80", R"("���")"},  // an encoded surrogate is not text
  };
  for (const auto& c : cases) EXPECT_EQ(script_string(c.input), c.quoted) << c.input;
  EXPECT_EQ(script_string(std::string_view("a\0b", 3)), R"("a\u0000b")");
}

TEST(ScriptJson, AnswersAPathOfAnyBytesInsteadOfFailing) {
  const nlohmann::json answer = {{"path", "/home/u/Downloads/caf\xe9.csv"}, {"ok", true}};
  std::string text;
  ASSERT_NO_THROW(text = script_json(answer));
  EXPECT_EQ(nlohmann::json::parse(text)["path"], "/home/u/Downloads/caf\uFFFD.csv");
  EXPECT_EQ(script_json(nlohmann::json("/tmp/\u0939.json")), "\"/tmp/\u0939.json\"");
}

}  // namespace
}  // namespace dayfold

// The log's escaping: whatever a request or a peer puts into a logged text, the line stays one
// line and writes nothing raw that a terminal would act on.
#include "log_line.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

TEST(LogEscape, ControlCharactersAndBytesThatAreNotUtf8BecomeVisibleEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "/index.html"},
      {"", ""},
      {"/a b/ü/€/😀", "/a b/ü/€/😀"},
      {"/x\nGET /forged 200 0", "/x\\nGET /forged 200 0"},
      {"/x\r\n", "/x\\r\\n"},
      {"\t", "\\t"},
      {"/\x1b[31mred", "/\\x1b[31mred"},
      {std::string("/\0end", 5), "/\\x00end"},
      {"\x07\x7f", "\\x07\\x7f"},
      // The backslash itself is escaped, so that a sent "\n" cannot pass for an escaped one.
      {"/a\\nb", "/a\\\\nb"},
      // C1 controls written in UTF-8 (U+009B is a one-character CSI); U+00A0 is text.
      {"/\xc2\x9b[31m", "/\\xc2\\x9b[31m"},
      {"/\xc2\x85", "/\\xc2\\x85"},
      {"/\xc2\xa0", "/\xc2\xa0"},
      // Bytes outside well-formed UTF-8: a lone 8-bit CSI, a cut sequence, an overlong
      // newline, a surrogate.
      {"/\x9b[31m", "/\\x9b[31m"},
      {"/\xe2\x82", "/\\xe2\\x82"},
      {"/\xc0\x8a", "/\\xc0\\x8a"},
      {"/\xed\xa0\x80", "/\\xed\\xa0\\x80"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(log_escape(text), logged) << logged;
}

TEST(LogEscape, NoEscapedTextHoldsAControlByte) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  for (const char c : log_escape(every_byte + "\xc2\x80\xc2\x9f")) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace dayfold

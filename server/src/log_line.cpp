// Escaping for the log, and the one function that writes a line of it.
#include "log_line.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace dayfold {
namespace {

void append_hex_byte(std::string& out, char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  const auto value = static_cast<unsigned char>(byte);
  out += "\\x";
  out += kDigits[value >> 4];
  out += kDigits[value & 0x0F];
}

// The short escape of an ASCII character that has one, else nullptr.
const char* named_escape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// One character that may go into the log as it is: printable ASCII other than the backslash
// (which starts the escapes), or a longer character other than U+0080 to U+009F (C1
// controls, which some terminals take as the start of an escape sequence).
bool is_printable(std::string_view character) {
  const auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first >= 0x20 && first != 0x7F && first != '\\';
  return !(first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F);
}

}  // namespace

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    // A byte that starts no well-formed character is taken alone.
    const std::string_view piece = text.substr(pos, std::max<std::size_t>(length, 1));
    pos += piece.size();
    const char* named = length == 1 ? named_escape(piece[0]) : nullptr;
    if (length > 0 && is_printable(piece)) {
      out += piece;
    } else if (named) {
      out += named;
    } else {
      for (const char byte : piece) append_hex_byte(out, byte);
    }
  }
  return out;
}

void log_line(std::string_view text) {
  std::string line = log_escape(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace dayfold

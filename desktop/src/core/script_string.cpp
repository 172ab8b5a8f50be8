// JSON string quoting for script: one escaper, so no caller builds script text by hand.
#include "script_string.hpp"

#include <cstdio>

#include "utf8.hpp"

namespace dayfold {
namespace {

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Re-encodes one code point as UTF-8 in one to four bytes, chosen by its range. Example: U+00E9 is
// below 0x800, so it becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'<':
      case U'>':
      case U'&':
      case U'\'':
      // These two separators were line terminators inside JavaScript string literals before
      // ES2019, so they are escaped like the HTML-significant characters above.
      case U'\u2028':
      case U'\u2029':
        append_u_escape(out, static_cast<unsigned>(cp));
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          append_u_escape(out, static_cast<unsigned>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string script_json(const nlohmann::json& value) {
  // Compact output with no indentation, non-ASCII left as UTF-8 (ensure_ascii off), and bad bytes
  // replaced rather than thrown on. Unlike script_string, it does not escape '<', '>', '&' or the
  // line separators.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dayfold

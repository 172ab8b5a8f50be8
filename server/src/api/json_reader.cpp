// The JSON reader's token loops. Strings are scanned eight bytes at a time while none of the
// bytes needs a closer look, since record texts are mostly plain ASCII.
#include "api/json_reader.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace dayfold {
namespace {

// Bytes inside a string: plain ones are copied over, the rest need a closer look.
enum class Byte : unsigned char { plain, quote, backslash, control, multi };
constexpr std::array<Byte, 256> kBytes = [] {
  std::array<Byte, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] = c < 0x20    ? Byte::control
                                    : c >= 0x80 ? Byte::multi
                                    : c == '"'  ? Byte::quote
                                    : c == '\\' ? Byte::backslash
                                                : Byte::plain;
  }
  return table;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string_view JsonReader::name() {
  if (peek() != '"') malformed();
  const size_t start = pos_ + 1;
  if (string_token(nullptr)) return text_.substr(start, pos_ - 1 - start);
  pos_ = start - 1;
  string(name_);
  return name_;
}

JsonKind JsonReader::value() {
  const char first = peek();
  if (first != '{' && first != '[') return scalar();
  nest_.clear();
  for (;;) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (nest_.size() >= max_depth_) throw JsonError(JsonError::Kind::too_deep);
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (peek() == close) {
        ++pos_;
      } else {
        nest_.push_back(close);
        if (close == '}') member_name();
        continue;
      }
    } else {
      scalar();
    }
    // After a value: close containers until one goes on with a further value.
    for (;;) {
      if (nest_.empty()) return first == '{' ? JsonKind::object : JsonKind::array;
      const char next = peek();
      if (next == ',') {
        ++pos_;
        if (nest_.back() == '}') member_name();
        break;
      }
      if (next != nest_.back()) malformed();
      ++pos_;
      nest_.pop_back();
    }
  }
}

JsonKind JsonReader::scalar() {
  const char c = peek();
  if (c == '"') {
    string_token(nullptr);
    return JsonKind::text;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return number();
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      boolean_ = word == "true";
      return word == "null" ? JsonKind::null : JsonKind::boolean;
    }
  }
  malformed();
}

void JsonReader::member_name() {
  if (peek() != '"') malformed();
  string_token(nullptr);
  expect(':');
}

// Reads the string starting at pos_ (a quote). With `out`, decodes into it; without, only
// checks. Gives true when the string held no escape, so its text is its value.
bool JsonReader::string_token(std::string* out) {
  ++pos_;
  size_t plain_from = pos_;
  bool escaped = false;
  const auto flush = [&] {
    if (out) out->append(text_.data() + plain_from, pos_ - plain_from);
  };
  for (;;) {
    skip_plain();
    if (pos_ >= text_.size()) malformed();
    switch (kBytes[static_cast<unsigned char>(text_[pos_])]) {
      case Byte::quote:
        flush();
        ++pos_;
        return !escaped;
      case Byte::backslash:
        flush();
        escape(out);
        escaped = true;
        plain_from = pos_;
        break;
      case Byte::multi:
        utf8_sequence();
        break;
      default:  // control characters must be escaped
        malformed();
    }
  }
}

// Moves past plain string bytes, eight at a time while none of them needs a closer look.
void JsonReader::skip_plain() {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (text_.size() - pos_ >= 8) {
    std::uint64_t x;
    std::memcpy(&x, text_.data() + pos_, 8);
    const std::uint64_t special = has_zero_byte(x ^ (ones * '"')) |
                                  has_zero_byte(x ^ (ones * '\\')) |
                                  ((x - ones * 0x20) & ~x & highs) | (x & highs);
    if (special) break;
    pos_ += 8;
  }
  while (pos_ < text_.size() && kBytes[static_cast<unsigned char>(text_[pos_])] == Byte::plain)
    ++pos_;
}

// One well-formed UTF-8 sequence of 2 to 4 bytes (no overlong forms, no surrogates).
void JsonReader::utf8_sequence() {
  const size_t length = utf8_sequence_length(text_, pos_);
  if (length < 2) malformed();
  pos_ += length;
}

// The escape at pos_ (a backslash); a \u pair for a character beyond the BMP must be whole.
void JsonReader::escape(std::string* out) {
  ++pos_;
  if (pos_ >= text_.size()) malformed();
  const char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t code = hex4();
      if (code >= 0xDC00 && code <= 0xDFFF) malformed();
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") malformed();
        pos_ += 2;
        const std::uint32_t second = hex4();
        if (second < 0xDC00 || second > 0xDFFF) malformed();
        code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
      }
      if (out) append_utf8(*out, code);
      return;
    }
    default:
      malformed();
  }
  if (out) *out += plain;
}

std::uint32_t JsonReader::hex4() {
  if (text_.size() - pos_ < 4) malformed();
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(text_[pos_++]);
    if (digit < 0) malformed();
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  return code;
}

// A number. Whole numbers from 0 to the largest int64 are counts (so is "-0"); anything
// with a sign, fraction, exponent or beyond that range is some other number. A number too
// large for a double is not JSON the server accepts.
JsonKind JsonReader::number() {
  const size_t start = pos_;
  const JsonKind kind = number_token();
  const bool may_overflow = kind != JsonKind::count && (pos_ - start > 18 || !whole_);
  if (may_overflow && !std::isfinite(std::strtod(std::string(since(start)).c_str(), nullptr)))
    malformed();
  return kind;
}

JsonKind JsonReader::number_token() {
  const auto digit = [&] {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (!digit()) malformed();
  const size_t digits_from = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  const size_t digits_to = pos_;
  bool& whole = whole_;
  whole = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) malformed();
    while (digit()) ++pos_;
    whole = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) malformed();
    while (digit()) ++pos_;
    whole = false;
  }
  if (!whole) return JsonKind::other;
  if (negative) {
    count_ = 0;
    return digits_to - digits_from == 1 && text_[digits_from] == '0' ? JsonKind::count
                                                                     : JsonKind::other;
  }
  std::uint64_t value = 0;
  for (size_t i = digits_from; i < digits_to; ++i) {
    const auto d = static_cast<std::uint64_t>(text_[i] - '0');
    if (value > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return JsonKind::other;
    value = value * 10 + d;
  }
  count_ = static_cast<std::int64_t>(value);
  return JsonKind::count;
}

}  // namespace dayfold

// Reading and checking sync requests in one pass over the body, without a JSON tree or a
// second scan. The pass keeps the JSON grammar strictly (UTF-8, escapes, numbers, nesting)
// and stops at the first mistake in reading order; what the fields mean is checked after the
// whole body is known to be JSON, so the order of the refusals matches a full parse.
#include "api/sync_request.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "api/errors.h"
#include "api/fields.h"

namespace dayfold {
namespace {

constexpr const char* kNotJson = "The request body is not valid JSON.";
constexpr const char* kNotObject =
    "The request must be a JSON object with \"cursor\" and \"changes\".";

[[noreturn]] void not_json() {
  throw bad_request(kNotJson);
}

bool is_synced_store(std::string_view store) {
  return store == "books" || store == "entries" || store == "categories" || store == "parties";
}

std::string at(size_t index, const char* field) {
  return "changes[" + std::to_string(index) + "]." + field;
}

// The kind of a value, from its first token.
enum class Kind { null, boolean, count, text, other, object, array };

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

// A strict JSON reader over the body. Every mistake throws the "not valid JSON" refusal.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark, as JSON readers allow
  }

  // The next byte after blanks, or '\0' at the end (never valid where a value must follow).
  char peek() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void expect(char c) {
    if (peek() != c) not_json();
    ++pos_;
  }
  void skip() { ++pos_; }  // past the byte that peek() gave
  // True at the end of the body. A NUL byte ends the text too, as for the JSON library the
  // server's other calls read with, so both readers take the same bodies.
  bool at_end() { return peek() == '\0'; }
  size_t position() const { return pos_; }
  std::string_view since(size_t start) const { return text_.substr(start, pos_ - start); }

  // A string at the current position, decoded into `out`.
  void string(std::string& out) {
    out.clear();
    string_token(&out);
  }
  // A member name; the view lives until the next call.
  std::string_view name() {
    if (peek() != '"') not_json();
    const size_t start = pos_ + 1;
    if (string_token(nullptr)) return text_.substr(start, pos_ - 1 - start);
    pos_ = start - 1;
    string(name_);
    return name_;
  }

  // Reads one value of any depth and gives its kind. Containers are followed with an explicit
  // stack, so deep nesting costs memory, not call stack.
  Kind value() {
    const char first = peek();
    if (first != '{' && first != '[') return scalar();
    nest_.clear();
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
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
        if (nest_.empty()) return first == '{' ? Kind::object : Kind::array;
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (nest_.back() == '}') member_name();
          break;
        }
        if (next != nest_.back()) not_json();
        ++pos_;
        nest_.pop_back();
      }
    }
  }

  // One string, number, true, false or null.
  Kind scalar() {
    const char c = peek();
    if (c == '"') {
      string_token(nullptr);
      return Kind::text;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        boolean_ = word == "true";
        return word == "null" ? Kind::null : Kind::boolean;
      }
    }
    not_json();
  }

  bool boolean() const { return boolean_; }      // of the last true or false
  std::int64_t count() const { return count_; }  // of the last Kind::count number

 private:
  void member_name() {
    if (peek() != '"') not_json();
    string_token(nullptr);
    expect(':');
  }

  // Reads the string starting at pos_ (a quote). With `out`, decodes into it; without, only
  // checks. Gives true when the string held no escape, so its text is its value.
  bool string_token(std::string* out) {
    ++pos_;
    size_t plain_from = pos_;
    bool escaped = false;
    const auto flush = [&] {
      if (out) out->append(text_.data() + plain_from, pos_ - plain_from);
    };
    for (;;) {
      skip_plain();
      if (pos_ >= text_.size()) not_json();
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
          not_json();
      }
    }
  }

  // Moves past plain string bytes, eight at a time while none of them needs a closer look.
  void skip_plain() {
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
  void utf8_sequence() {
    const auto byte = [&](size_t i) -> unsigned char {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0;
    };
    const unsigned char lead = byte(0);
    unsigned char low = 0x80, high = 0xBF;
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      not_json();
    }
    if (byte(1) < low || byte(1) > high) not_json();
    for (size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) not_json();
    }
    pos_ += length;
  }

  // The escape at pos_ (a backslash); a \u pair for a character beyond the BMP must be whole.
  void escape(std::string* out) {
    ++pos_;
    if (pos_ >= text_.size()) not_json();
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
        if (code >= 0xDC00 && code <= 0xDFFF) not_json();
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") not_json();
          pos_ += 2;
          const std::uint32_t second = hex4();
          if (second < 0xDC00 || second > 0xDFFF) not_json();
          code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
        }
        if (out) append_utf8(*out, code);
        return;
      }
      default:
        not_json();
    }
    if (out) *out += plain;
  }

  std::uint32_t hex4() {
    if (text_.size() - pos_ < 4) not_json();
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_++]);
      if (digit < 0) not_json();
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  // A number. Whole numbers from 0 to the largest int64 are counts (so is "-0"); anything
  // with a sign, fraction, exponent or beyond that range is some other number. A number too
  // large for a double is not JSON the server accepts.
  Kind number() {
    const size_t start = pos_;
    const Kind kind = number_token();
    const bool may_overflow = kind != Kind::count && (pos_ - start > 18 || !whole_);
    if (may_overflow && !std::isfinite(std::strtod(std::string(since(start)).c_str(), nullptr)))
      not_json();
    return kind;
  }

  Kind number_token() {
    const auto digit = [&] {
      return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    };
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (!digit()) not_json();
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
      if (!digit()) not_json();
      while (digit()) ++pos_;
      whole = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit()) not_json();
      while (digit()) ++pos_;
      whole = false;
    }
    if (!whole) return Kind::other;
    if (negative) {
      count_ = 0;
      return digits_to - digits_from == 1 && text_[digits_from] == '0' ? Kind::count : Kind::other;
    }
    std::uint64_t value = 0;
    for (size_t i = digits_from; i < digits_to; ++i) {
      const auto d = static_cast<std::uint64_t>(text_[i] - '0');
      if (value > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return Kind::other;
      value = value * 10 + d;
    }
    count_ = static_cast<std::int64_t>(value);
    return Kind::count;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string name_;        // a decoded member name that held escapes
  std::vector<char> nest_;  // closing brackets of the containers being read
  bool boolean_ = false;
  bool whole_ = false;  // the last number had no fraction or exponent
  std::int64_t count_ = 0;
};

// Member names of one object, compared decoded. Linear while few; hashed beyond, so that an
// object with very many members stays cheap.
class NameSet {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }
  // False when the name was there already.
  bool insert(std::string_view name) {
    if (many_.empty() && few_.size() < kFew) {
      for (const auto& seen : few_) {
        if (seen == name) return false;
      }
      few_.emplace_back(name);
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    return many_.emplace(name).second;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// What one change object held, before its meaning is checked.
struct RawChange {
  std::optional<std::string> store, id, updated_at;
  std::optional<bool> deleted;
  enum class Data { missing, null, object, other } data = Data::missing;
  std::string_view data_text;
  const char* type_error = nullptr;  // first field of the wrong JSON type
};

class RequestReader {
 public:
  explicit RequestReader(std::string_view body) : in_(body) {}

  // The whole body; refusals that depend on reading order are thrown from here.
  void read() {
    const char first = in_.peek();
    if (first != '{') {
      // A value of another kind is refused as such; anything else is not JSON at all.
      if (first != '[') in_.scalar();
      throw bad_request(kNotObject);
    }
    in_.skip();
    NameSet names;
    if (in_.peek() == '}') {
      in_.skip();
    } else {
      for (;;) {
        const std::string_view name = in_.name();
        if (!names.insert(name))
          throw bad_request("The field \"" + std::string(name) + "\" appears twice.");
        const bool is_cursor = name == "cursor", is_changes = name == "changes";
        in_.expect(':');
        if (is_cursor) {
          if (in_.value() == Kind::count) {
            cursor = in_.count();
          } else {
            cursor_bad = true;
          }
        } else if (is_changes) {
          has_changes = true;
          if (in_.peek() == '[') {
            read_changes();
          } else {
            changes_not_list = true;
            in_.value();
          }
        } else {
          in_.value();
        }
        if (!next_member('}')) break;
      }
    }
    if (!in_.at_end()) not_json();
  }

  std::optional<std::int64_t> cursor;
  bool cursor_bad = false;
  bool has_changes = false;
  bool changes_not_list = false;
  std::vector<RawChange> changes;

 private:
  // After a member or element: true when another follows, false at `close`.
  bool next_member(char close) {
    const char c = in_.peek();
    in_.skip();
    if (c == ',') return true;
    if (c != close) not_json();
    return false;
  }

  void read_changes() {
    in_.skip();
    if (in_.peek() == ']') {
      in_.skip();
      return;
    }
    changes.reserve(256);
    for (;;) {
      const char first = in_.peek();
      if (first != '{' && first != '[') in_.scalar();  // a value first, else not JSON
      if (changes.size() >= kMaxSyncChanges) {
        throw bad_request("A sync request may carry at most " + std::to_string(kMaxSyncChanges) +
                          " changes.");
      }
      if (first != '{')
        throw bad_request("changes[" + std::to_string(changes.size()) + "] must be an object.");
      read_change(changes.emplace_back());
      if (!next_member(']')) break;
    }
  }

  void read_change(RawChange& change) {
    in_.skip();
    if (in_.peek() == '}') {
      in_.skip();
      return;
    }
    names_.clear();
    for (;;) {
      const std::string_view name = in_.name();
      if (!names_.insert(name))
        throw bad_request(at(changes.size() - 1, std::string(name).c_str()) + " appears twice.");
      enum class Field { store, id, updated_at, deleted, data, other };
      const Field field = name == "store"       ? Field::store
                          : name == "id"        ? Field::id
                          : name == "updatedAt" ? Field::updated_at
                          : name == "deleted"   ? Field::deleted
                          : name == "data"      ? Field::data
                                                : Field::other;
      in_.expect(':');
      const auto wrong = [&](const char* label) {
        if (!change.type_error) change.type_error = label;
      };
      switch (field) {
        case Field::store:
        case Field::id:
        case Field::updated_at: {
          const char* label = field == Field::store ? "store"
                              : field == Field::id  ? "id"
                                                    : "updatedAt";
          if (in_.peek() != '"') {
            in_.value();
            wrong(label);
            break;
          }
          auto& slot = field == Field::store ? change.store
                       : field == Field::id  ? change.id
                                             : change.updated_at;
          in_.string(slot.emplace());
          break;
        }
        case Field::deleted:
          if (in_.value() == Kind::boolean) {
            change.deleted = in_.boolean();
          } else {
            wrong("deleted");
          }
          break;
        case Field::data: {
          in_.peek();
          const size_t start = in_.position();
          const Kind kind = in_.value();
          change.data_text = in_.since(start);
          change.data = kind == Kind::null     ? RawChange::Data::null
                        : kind == Kind::object ? RawChange::Data::object
                                               : RawChange::Data::other;
          break;
        }
        case Field::other:
          in_.value();
          break;
      }
      if (!next_member('}')) break;
    }
  }

  Reader in_;
  NameSet names_;
};

bool digits(std::string_view text, size_t from, size_t count, int low, int high) {
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

}  // namespace

bool is_timestamp(std::string_view t) {
  return t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
         t[16] == ':' && t[19] == '.' && t[23] == 'Z' && digits(t, 0, 4, 0, 9999) &&
         digits(t, 5, 2, 1, 12) && digits(t, 8, 2, 1, 31) && digits(t, 11, 2, 0, 23) &&
         digits(t, 14, 2, 0, 59) && digits(t, 17, 2, 0, 59) && digits(t, 20, 3, 0, 999);
}

SyncRequest parse_sync_request(std::string_view body) {
  RequestReader raw(body);
  raw.read();
  if (raw.cursor_bad)
    throw bad_request("The field \"cursor\" must be a whole number of 0 or more.");
  if (!raw.cursor) throw bad_request("The field \"cursor\" is missing.");
  if (!raw.has_changes) throw bad_request("The field \"changes\" is missing.");
  if (raw.changes_not_list) throw bad_request("The field \"changes\" must be a list.");

  SyncRequest request;
  request.cursor = *raw.cursor;
  request.changes.reserve(raw.changes.size());
  for (size_t i = 0; i < raw.changes.size(); ++i) {
    auto& change = raw.changes[i];
    if (change.type_error) {
      const bool is_deleted = std::string_view(change.type_error) == "deleted";
      throw bad_request(at(i, change.type_error) +
                        (is_deleted ? " must be true or false." : " must be text."));
    }
    if (!change.store) throw bad_request(at(i, "store") + " is missing.");
    if (!is_synced_store(*change.store)) {
      throw bad_request(at(i, "store") +
                        " must be \"books\", \"entries\", \"categories\" or \"parties\".");
    }
    if (!change.id) throw bad_request(at(i, "id") + " is missing.");
    const size_t id_length = count_characters(*change.id);
    if (id_length == 0 || id_length > kMaxIdCharacters ||
        change.id->find('\0') != std::string::npos) {
      throw bad_request(at(i, "id") + " must be text of 1 to " + std::to_string(kMaxIdCharacters) +
                        " characters.");
    }
    if (!change.updated_at) throw bad_request(at(i, "updatedAt") + " is missing.");
    if (!is_timestamp(*change.updated_at)) {
      throw bad_request(at(i, "updatedAt") + " must be a UTC time like 2024-05-01T09:30:00.000Z.");
    }
    if (!change.deleted) throw bad_request(at(i, "deleted") + " is missing.");
    if (!*change.deleted && change.data != RawChange::Data::object) {
      throw bad_request(at(i, "data") +
                        " must be the record (an object) unless \"deleted\" is true.");
    }
    request.changes.push_back(SyncChange{
        std::move(*change.store), std::move(*change.id), std::move(*change.updated_at),
        *change.deleted, *change.deleted ? std::string() : std::string(change.data_text)});
  }
  return request;
}

}  // namespace dayfold

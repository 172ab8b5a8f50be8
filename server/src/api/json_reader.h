// A strict, pull-style JSON reader over one text, for bodies whose parts must be kept as the
// exact bytes received (a sync request's records). It reads tokens in place without building a
// tree, follows nesting with a stack of its own (deep input costs memory, not call stack), and
// refuses anything RFC 8259 does not allow: bad UTF-8, lone surrogates, control characters in
// strings, leading zeros, numbers beyond a double. Member names are not checked for repeats
// here; the caller knows which objects need that.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dayfold {

class JsonError : public std::runtime_error {
 public:
  enum class Kind { malformed, too_deep };
  explicit JsonError(Kind kind)
      : std::runtime_error(kind == Kind::malformed ? "not valid JSON" : "nested too deeply"),
        kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The kind of a value, from its first token. `count` is a whole number from 0 to the largest
// int64 (so is "-0"); any other number is `other`.
enum class JsonKind { null, boolean, count, text, other, object, array };

class JsonReader {
 public:
  // `max_depth` bounds the nesting of each value read with value(): 1 allows an object or
  // array of scalars. A leading byte-order mark is skipped.
  JsonReader(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // The next byte after blanks, or '\0' at the end (never valid where a value must follow).
  char peek() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Moves past `c` after blanks; throws when another byte is there.
  void expect(char c) {
    if (peek() != c) malformed();
    ++pos_;
  }
  void skip() { ++pos_; }  // past the byte that peek() gave
  // True at the end of the text. A NUL byte ends the text too, as for the JSON library the
  // server's other calls read with, so both readers take the same bodies.
  bool at_end() { return peek() == '\0'; }
  size_t position() const { return pos_; }
  std::string_view since(size_t start) const { return text_.substr(start, pos_ - start); }

  // A string at the current position, decoded into `out`.
  void string(std::string& out) {
    out.clear();
    string_token(&out);
  }
  // A member name, decoded; the view lives until the next call.
  std::string_view name();
  // Reads one whole value of any kind and gives its kind.
  JsonKind value();
  // One string, number, true, false or null.
  JsonKind scalar();

  bool boolean() const { return boolean_; }      // of the last true or false
  std::int64_t count() const { return count_; }  // of the last JsonKind::count number

 private:
  [[noreturn]] static void malformed() { throw JsonError(JsonError::Kind::malformed); }
  void member_name();
  bool string_token(std::string* out);
  void skip_plain();
  void utf8_sequence();
  void escape(std::string* out);
  std::uint32_t hex4();
  JsonKind number();
  JsonKind number_token();

  std::string_view text_;
  size_t max_depth_;
  size_t pos_ = 0;
  std::string name_;        // a decoded member name that held escapes
  std::vector<char> nest_;  // closing brackets of the containers being read
  bool boolean_ = false;
  bool whole_ = false;  // the last number had no fraction or exponent
  std::int64_t count_ = 0;
};

}  // namespace dayfold

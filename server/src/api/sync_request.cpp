// SAX reading and checking of sync requests.
#include "api/sync_request.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "api/errors.h"
#include "api/fields.h"

namespace dayfold {
namespace {

using Json = nlohmann::ordered_json;

bool is_synced_store(std::string_view store) {
  return store == "books" || store == "entries" || store == "categories" || store == "parties";
}

std::string at(size_t index, const char* field) {
  return "changes[" + std::to_string(index) + "]." + field;
}

// What one change object held, before its meaning is checked.
struct RawChange {
  std::optional<std::string> store, id, updated_at;
  std::optional<bool> deleted;
  enum class Data { missing, null, object, other } data = Data::missing;
  std::string type_error;  // first field of the wrong JSON type
};

class SyncSax {
 public:
  std::optional<std::int64_t> cursor;
  bool cursor_bad = false;
  bool has_changes = false;
  bool changes_not_list = false;
  std::vector<RawChange> changes;
  std::string error;  // set when the parse was stopped on purpose

  bool null() { return scalar(Kind::null); }
  bool boolean(bool v) {
    bool_value_ = v;
    return scalar(Kind::boolean);
  }
  bool number_integer(std::int64_t v) {
    int_value_ = v;
    return scalar(v >= 0 ? Kind::count : Kind::other);
  }
  bool number_unsigned(std::uint64_t v) {
    int_value_ = static_cast<std::int64_t>(v);
    return scalar(v <= static_cast<std::uint64_t>(INT64_MAX) ? Kind::count : Kind::other);
  }
  bool number_float(double, const std::string&) { return scalar(Kind::other); }
  bool string(std::string& v) {
    string_value_ = std::move(v);
    return scalar(Kind::text);
  }
  bool binary(Json::binary_t&) { return scalar(Kind::other); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (stack_.back().role == Role::top || stack_.back().role == Role::change) {
      if (!stack_.back().keys.insert(k).second) {
        error = stack_.back().role == Role::top
                    ? "The field \"" + k + "\" appears twice."
                    : at(changes.size() - 1, k.c_str()) + " appears twice.";
        return false;
      }
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Role { top, changes, change, other };
  enum class Kind { null, boolean, count, text, other, object, array };
  struct Frame {
    Role role;
    std::set<std::string> keys;
  };

  // A value (scalar or the start of a container) in the current position.
  bool value(Kind kind) {
    if (stack_.empty()) {
      if (kind != Kind::object) {
        error = "The request must be a JSON object with \"cursor\" and \"changes\".";
        return false;
      }
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.role == Role::top) {
      if (key_ == "cursor") {
        if (kind == Kind::count) {
          cursor = int_value_;
        } else {
          cursor_bad = true;
        }
      } else if (key_ == "changes") {
        has_changes = true;
        changes_not_list = kind != Kind::array;
      }
    } else if (frame.role == Role::changes) {
      if (changes.size() >= kMaxSyncChanges) {
        error = "A sync request may carry at most " + std::to_string(kMaxSyncChanges) + " changes.";
        return false;
      }
      if (kind != Kind::object) {
        error = "changes[" + std::to_string(changes.size()) + "] must be an object.";
        return false;
      }
      changes.emplace_back();
    } else if (frame.role == Role::change) {
      RawChange& change = changes.back();
      auto wrong = [&] {
        if (change.type_error.empty()) change.type_error = key_;
      };
      if (key_ == "store" || key_ == "id" || key_ == "updatedAt") {
        if (kind != Kind::text) {
          wrong();
        } else if (key_ == "store") {
          change.store = string_value_;
        } else if (key_ == "id") {
          change.id = string_value_;
        } else {
          change.updated_at = string_value_;
        }
      } else if (key_ == "deleted") {
        if (kind == Kind::boolean) {
          change.deleted = bool_value_;
        } else {
          wrong();
        }
      } else if (key_ == "data") {
        change.data = kind == Kind::null     ? RawChange::Data::null
                      : kind == Kind::object ? RawChange::Data::object
                                             : RawChange::Data::other;
      }
    }
    return true;
  }

  bool scalar(Kind kind) { return value(kind); }

  bool open(bool object) {
    if (!value(object ? Kind::object : Kind::array)) return false;
    Role role = Role::other;
    if (stack_.empty()) {
      role = Role::top;
    } else if (stack_.back().role == Role::top && key_ == "changes" && !object) {
      role = Role::changes;
    } else if (stack_.back().role == Role::changes) {
      role = Role::change;
    }
    stack_.push_back(Frame{role, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  std::string string_value_;
  std::int64_t int_value_ = 0;
  bool bool_value_ = false;
};

// A byte scanner over text that is already known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  void blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  char peek() {
    blanks();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void expect(char c) {
    blanks();
    ++pos_;  // valid JSON: the character is there
    (void)c;
  }
  // Skips one value; gives its text.
  std::string_view value() {
    blanks();
    const size_t start = pos_;
    const char c = text_[pos_];
    if (c == '"') {
      string_token();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (peek() == close) {
        ++pos_;
      } else {
        for (;;) {
          if (c == '{') {
            string_token();
            expect(':');
          }
          value();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          expect(close);
          break;
        }
      }
    } else {
      while (pos_ < text_.size() && !strchr(",]} \t\r\n", text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // A member name, decoded.
  std::string name() {
    blanks();
    const auto raw = string_token();
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    return Json::parse(raw).get<std::string>();
  }

 private:
  std::string_view string_token() {
    blanks();
    const size_t start = pos_++;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The text of each change's "data" value, in order (empty view where there is none).
std::vector<std::string_view> data_texts(std::string_view body) {
  std::vector<std::string_view> out;
  Scanner s(body);
  s.expect('{');
  if (s.peek() == '}') return out;
  for (;;) {
    const std::string member = s.name();
    s.expect(':');
    if (member == "changes" && s.peek() == '[') {
      s.expect('[');
      if (s.peek() != ']') {
        for (;;) {
          std::string_view data;
          s.expect('{');
          if (s.peek() != '}') {
            for (;;) {
              const std::string field = s.name();
              s.expect(':');
              const auto text = s.value();
              if (field == "data") data = text;
              if (s.peek() == ',') {
                s.expect(',');
                continue;
              }
              break;
            }
          }
          s.expect('}');
          out.push_back(data);
          if (s.peek() == ',') {
            s.expect(',');
            continue;
          }
          break;
        }
      }
      s.expect(']');
    } else {
      s.value();
    }
    if (s.peek() == ',') {
      s.expect(',');
      continue;
    }
    break;
  }
  return out;
}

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
  SyncSax sax;
  const bool parsed = Json::sax_parse(body.begin(), body.end(), &sax);
  if (!sax.error.empty()) throw bad_request(sax.error);
  if (!parsed) throw bad_request("The request body is not valid JSON.");
  if (sax.cursor_bad)
    throw bad_request("The field \"cursor\" must be a whole number of 0 or more.");
  if (!sax.cursor) throw bad_request("The field \"cursor\" is missing.");
  if (!sax.has_changes) throw bad_request("The field \"changes\" is missing.");
  if (sax.changes_not_list) throw bad_request("The field \"changes\" must be a list.");

  SyncRequest request;
  request.cursor = *sax.cursor;
  request.changes.reserve(sax.changes.size());
  for (size_t i = 0; i < sax.changes.size(); ++i) {
    auto& raw = sax.changes[i];
    if (!raw.type_error.empty()) {
      const bool is_deleted = raw.type_error == "deleted";
      throw bad_request(at(i, raw.type_error.c_str()) +
                        (is_deleted ? " must be true or false." : " must be text."));
    }
    if (!raw.store) throw bad_request(at(i, "store") + " is missing.");
    if (!is_synced_store(*raw.store)) {
      throw bad_request(at(i, "store") +
                        " must be \"books\", \"entries\", \"categories\" or \"parties\".");
    }
    if (!raw.id) throw bad_request(at(i, "id") + " is missing.");
    const size_t id_length = count_characters(*raw.id);
    if (id_length == 0 || id_length > kMaxIdCharacters || raw.id->find('\0') != std::string::npos) {
      throw bad_request(at(i, "id") + " must be text of 1 to " + std::to_string(kMaxIdCharacters) +
                        " characters.");
    }
    if (!raw.updated_at) throw bad_request(at(i, "updatedAt") + " is missing.");
    if (!is_timestamp(*raw.updated_at)) {
      throw bad_request(at(i, "updatedAt") + " must be a UTC time like 2024-05-01T09:30:00.000Z.");
    }
    if (!raw.deleted) throw bad_request(at(i, "deleted") + " is missing.");
    if (!*raw.deleted && raw.data != RawChange::Data::object) {
      throw bad_request(at(i, "data") +
                        " must be the record (an object) unless \"deleted\" is true.");
    }
    request.changes.push_back(SyncChange{
        std::move(*raw.store), std::move(*raw.id), std::move(*raw.updated_at), *raw.deleted, {}});
  }
  if (!request.changes.empty()) {
    const auto texts = data_texts(body);
    for (size_t i = 0; i < request.changes.size(); ++i) {
      if (!request.changes[i].deleted) request.changes[i].data = std::string(texts.at(i));
    }
  }
  return request;
}

}  // namespace dayfold

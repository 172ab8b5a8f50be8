// Reading and checking sync requests in one pass over the body, without a JSON tree or a
// second scan. The pass keeps the JSON grammar strictly (UTF-8, escapes, numbers, nesting)
// and stops at the first mistake in reading order; what the fields mean is checked after the
// whole body is known to be JSON, so the order of the refusals matches a full parse.
#include "api/sync_request.h"

#include <optional>
#include <unordered_set>

#include "api/errors.h"
#include "api/fields.h"
#include "api/json_reader.h"

namespace dayfold {
namespace {

constexpr const char* kNotJson = "The request body is not valid JSON.";
const std::string kTooDeep = " is nested too deeply: a record may nest at most " +
                             std::to_string(kMaxRecordDepth) + " levels.";
constexpr const char* kNotObject =
    "The request must be a JSON object with \"cursor\" and \"changes\".";

// Throws the malformed kind of JsonError, so parse_sync_request turns a misplaced character found
// here into the same kNotJson refusal as a grammar mistake found by the reader.
[[noreturn]] void not_json() {
  throw JsonError(JsonError::Kind::malformed);
}

// An exact, case-sensitive comparison: "Books" is refused.
bool is_synced_store(std::string_view store) {
  return store == "books" || store == "entries" || store == "categories" || store == "parties";
}

// Builds the path used in refusals, e.g. at(3, "id") gives "changes[3].id".
std::string at(size_t index, const char* field) {
  return "changes[" + std::to_string(index) + "]." + field;
}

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
    // While `many_` is empty and fewer than 16 names are held, the names are scanned one by one.
    // The 17th distinct name copies `few_` into `many_`, and from then on only `many_` is used,
    // because it stays non-empty until clear().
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
  // Only the first field of a wrong type in reading order is kept, because `wrong` never
  // overwrites it; a later field of a wrong type changes nothing.
  const char* type_error = nullptr;  // first field of the wrong JSON type
};

class RequestReader {
 public:
  explicit RequestReader(std::string_view body) : in_(body, kMaxRecordDepth) {}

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
        // Every member name is checked for duplicates, not just "cursor" and "changes", and the
        // duplicate is refused before its value is read.
        if (!names.insert(name))
          throw bad_request("The field \"" + std::string(name) + "\" appears twice.");
        const bool is_cursor = name == "cursor", is_changes = name == "changes";
        in_.expect(':');
        if (is_cursor) {
          // A wrong cursor only sets a flag. Its refusal waits until the whole body has parsed, so
          // that a later grammar mistake still wins.
          if (in_.value() == JsonKind::count) {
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
            // The value is still read, so the grammar of the rest of the body keeps being checked.
            in_.value();
          }
        } else {
          in_.value();
        }
        if (!next_member('}')) break;
      }
    }
    // Any text left after the closing brace of the object makes the body not JSON.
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
    // The character is consumed whatever it is; anything other than ',' or `close` is not JSON.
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
      // A malformed element raises the JSON error first. Then the count limit applies as soon as a
      // 2001st element begins, whatever its kind, and before it is read.
      if (first != '{' && first != '[') in_.scalar();  // a value first, else not JSON
      if (changes.size() >= kMaxSyncChanges) {
        throw bad_request("A sync request may carry at most " + std::to_string(kMaxSyncChanges) +
                          " changes.");
      }
      // The element is not yet pushed, so changes.size() is its own index.
      if (first != '{')
        throw bad_request("changes[" + std::to_string(changes.size()) + "] must be an object.");
      // The change is emplaced before it is read, so changes.size() - 1 is its index in the
      // refusals below.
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
    // One NameSet is reused for every change object, so that its storage is kept between them.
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
          // A value that is not a string is still read through value(), so that its grammar is
          // checked; then the field is marked as being of the wrong type.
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
          if (in_.value() == JsonKind::boolean) {
            change.deleted = in_.boolean();
          } else {
            wrong("deleted");
          }
          break;
        case Field::data: {
          in_.peek();
          const size_t start = in_.position();
          JsonKind kind = JsonKind::null;
          try {
            kind = in_.value();
          } catch (const JsonError& e) {
            // Only a too-deep error inside "data" gets a refusal naming the change. Every other
            // JsonError is rethrown and becomes kNotJson.
            if (e.kind() != JsonError::Kind::too_deep) throw;
            throw bad_request(at(changes.size() - 1, "data") + kTooDeep);
          }
          change.data_text = in_.since(start);
          // Arrays, strings, numbers and booleans all count as `other`, which parse_sync_request
          // refuses unless the change is a deletion.
          change.data = kind == JsonKind::null     ? RawChange::Data::null
                        : kind == JsonKind::object ? RawChange::Data::object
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

  JsonReader in_;
  NameSet names_;
};

// Reads `count` digits starting at `from` and checks them against the range. With at most 4 digits
// the int cannot overflow; e.g. "05" at offset 5 gives 5, which lies within 1..12.
bool digits(std::string_view text, size_t from, size_t count, int low, int high) {
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

}  // namespace

// Each field is checked only against its own range, so a date such as day 31 is never compared
// with its month.
bool is_timestamp(std::string_view t) {
  return t.size() == 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
         t[16] == ':' && t[19] == '.' && t[23] == 'Z' && digits(t, 0, 4, 0, 9999) &&
         digits(t, 5, 2, 1, 12) && digits(t, 8, 2, 1, 31) && digits(t, 11, 2, 0, 23) &&
         digits(t, 14, 2, 0, 59) && digits(t, 17, 2, 0, 59) && digits(t, 20, 3, 0, 999);
}

SyncRequest parse_sync_request(std::string_view body) {
  RequestReader raw(body);
  try {
    raw.read();
  } catch (const JsonError& e) {
    // A value that is too deep outside any "data" is refused without a path. For example, a deep
    // "extra" member gives "A value is nested too deeply...".
    if (e.kind() == JsonError::Kind::too_deep) throw bad_request(std::string("A value") + kTooDeep);
    throw bad_request(kNotJson);
  }
  // The checks on meaning run in a fixed order: the cursor's type, the cursor missing, changes
  // missing, then changes not being a list.
  if (raw.cursor_bad)
    throw bad_request("The field \"cursor\" must be a whole number of 0 or more.");
  if (!raw.cursor) throw bad_request("The field \"cursor\" is missing.");
  if (!raw.has_changes) throw bad_request("The field \"changes\" is missing.");
  if (raw.changes_not_list) throw bad_request("The field \"changes\" must be a list.");

  SyncRequest request;
  request.cursor = *raw.cursor;
  request.changes.reserve(raw.changes.size());
  // Within each change the checks follow the order type, store, id, updatedAt, deleted, data, and
  // the change with the lowest index that fails is the one refused.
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
    // count_characters is applied to the whole id, so the 200 limit is on characters rather than
    // bytes; an embedded NUL is refused as well.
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
    // A deletion may carry any "data" or none at all; it is dropped when the SyncChange is built.
    if (!*change.deleted && change.data != RawChange::Data::object) {
      throw bad_request(at(i, "data") +
                        " must be the record (an object) unless \"deleted\" is true.");
    }
    // The bound is on the raw bytes of the text as received, including any whitespace: at most
    // 65536 bytes, which the refusal reports as 64 KiB.
    if (!*change.deleted && change.data_text.size() > kMaxRecordBytes) {
      throw bad_request(at(i, "data") + " is too large: a record may take at most " +
                        std::to_string(kMaxRecordBytes / 1024) + " KiB.");
    }
    // data_text is a string_view, so it is copied into an owned std::string here; the other fields
    // are moved out of their optionals.
    request.changes.push_back(SyncChange{
        std::move(*change.store), std::move(*change.id), std::move(*change.updated_at),
        *change.deleted, *change.deleted ? std::string() : std::string(change.data_text)});
  }
  return request;
}

}  // namespace dayfold

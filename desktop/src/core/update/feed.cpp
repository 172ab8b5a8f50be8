// Release feed reading. The checks are strict on purpose: a feed that is wrong anywhere (an
// entry of another system, a publication date that is never shown) is rejected whole, so a
// broken publication shows up at once rather than on one system only.
#include "feed.hpp"

#include <nlohmann/json.hpp>

namespace dayfold::update {
namespace {

using nlohmann::json;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `n` digits at `pos` into `out`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check comes before any read, so a short string fails instead of reading past its
  // end. Example: "2025" at 0 with n = 4 gives 2025.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12; the caller checks that before calling. Example: 2024 gives February 29
// days, 1900 gives 28, and 2000 gives 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The value of `key`, or nullptr when it is missing or JSON null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null gives an empty optional that counts as success. A value of another type is an
// error that names the key, for example "notes": 5.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return Error{std::string("\"") + key + "\" is not text"};
  return std::optional<std::string>{value->get<std::string>()};
}

// Both fields are type-checked before either is required, so a wrong type is reported ahead of a
// missing field. The signature text is not checked here.
Result<FeedTarget> read_target(const json& value, const std::string& where) {
  if (!value.is_object()) return Error{where + " is not an object"};
  auto url = optional_text(value, "url");
  if (!url) return Error{where + ": " + url.error().message};
  auto signature = optional_text(value, "signature");
  if (!signature) return Error{where + ": " + signature.error().message};
  if (!url.value()) return Error{where + " has no \"url\""};
  if (!signature.value()) return Error{where + " has no \"signature\""};
  if (!is_absolute_url(*url.value())) return Error{where + " has a \"url\" that is not a URL"};
  return FeedTarget{std::move(*url.value()), std::move(*signature.value())};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // After the first four digits, the size check of 20 makes every fixed index up to 19 safe. The
  // shortest accepted form is 20 characters, as in "2025-03-01T10:00:00Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  // A second of 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  size_t pos = 19;
  // A fraction needs at least one digit, so "10:00:00.Z" is rejected.
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  // 'Z' must be the last character.
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int off_hour, off_minute;
  // The offset is exactly six characters, as in "+05:30". Checking the length first keeps both
  // digit reads in range.
  return pos + 6 == s.size() && digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
         digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

bool is_absolute_url(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Any space, control character or DEL anywhere rejects the text. Bytes of 0x80 and above pass
    // through the unsigned cast.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string scheme(text.substr(0, colon));
  // OR-ing 0x20 lower-cases letters and leaves digits, '+', '-' and '.' unchanged, because those
  // already have that bit set.
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  std::string_view rest = text.substr(colon + 1);
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    return !authority.empty() && authority[0] != ':';
  }
  // Any other scheme only needs something after the colon, as in "mailto:x".
  return !rest.empty();
}

Result<ReleaseFeed> parse_feed(std::string_view body) {
  // Parses with no callback and exceptions off, so malformed JSON comes back as a discarded value
  // instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error{"the feed is not JSON"};
  if (!doc.is_object()) return Error{"the feed is not a JSON object"};

  ReleaseFeed feed;
  auto version = optional_text(doc, "version");
  if (!version) return version.error();
  auto name = optional_text(doc, "name");
  if (!name) return name.error();
  // Exactly one of the two keys must be given.
  if (version.value() && name.value()) return Error{"the feed gives both \"version\" and \"name\""};
  if (!version.value() && !name.value()) return Error{"the feed has no \"version\""};
  const std::string& version_text = version.value() ? *version.value() : *name.value();
  auto parsed = parse_version(strip_leading_v(version_text));
  if (!parsed) return Error{"the feed's version \"" + version_text + "\" is not a version"};
  feed.version = std::move(*parsed);

  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.error();
  feed.notes = std::move(notes.value());
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  if (pub_date.value() && !is_rfc3339_date_time(*pub_date.value())) {
    return Error{"the feed's \"pub_date\" is not an RFC 3339 date-time"};
  }
  feed.pub_date = std::move(pub_date.value());

  // When "platforms" exists, every entry must read cleanly and an error names the bad key. The
  // flat form is used only when "platforms" is absent or null.
  if (const json* platforms = member(doc, "platforms")) {
    if (!platforms->is_object()) return Error{"the feed's \"platforms\" is not an object"};
    for (const auto& [key, value] : platforms->items()) {
      auto target = read_target(value, "the feed's target \"" + key + "\"");
      if (!target) return target.error();
      feed.platforms.emplace(key, std::move(target.value()));
    }
  } else {
    auto target = read_target(doc, "the feed");
    if (!target) return target.error();
    feed.flat = std::move(target.value());
  }
  return feed;
}

Result<std::optional<ReleaseFeed>> read_feed_answer(long status, std::string_view body) {
  // 204 is tested before the 2xx range, so it means "no update" rather than a feed with an empty
  // body.
  if (status == 204) return std::optional<ReleaseFeed>{};
  if (status < 200 || status > 299) {
    return Error{"the feed answered with status " + std::to_string(status)};
  }
  auto feed = parse_feed(body);
  if (!feed) return feed.error();
  return std::optional<ReleaseFeed>{std::move(feed.value())};
}

Result<std::optional<UpdateOffer>> offer_from_feed(const ReleaseFeed& feed, const Version& running,
                                                   const std::vector<std::string>& keys) {
  // The version is compared before any target lookup, so an equal or older feed with no entry for
  // this system is not an error.
  if (compare(feed.version, running) <= 0) return std::optional<UpdateOffer>{};
  const FeedTarget* target = nullptr;
  if (feed.flat) {
    target = &*feed.flat;
  } else {
    // `keys` is in priority order and the first key present wins, even when a later key is also
    // present.
    for (const auto& key : keys) {
      if (auto it = feed.platforms.find(key); it != feed.platforms.end()) {
        target = &it->second;
        break;
      }
    }
  }
  if (!target) return Error{"the feed has no package for this system"};
  return std::optional<UpdateOffer>{
      UpdateOffer{to_string(feed.version), target->url, target->signature}};
}

}  // namespace dayfold::update

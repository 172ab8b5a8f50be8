// The release feed: the JSON document a feed address answers with, and the decision whether
// it offers this program a newer release. Pure functions of text; the network is elsewhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "version.hpp"

namespace dayfold::update {

struct FeedTarget {
  std::string url;        // absolute URL of the update package
  std::string signature;  // Base64 of the minisign signature file
};

struct ReleaseFeed {
  Version version;  // "version" or "name", leading "v"s removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;          // checked as RFC 3339, never shown
  std::map<std::string, FeedTarget> platforms;  // empty when the flat form is used
  std::optional<FeedTarget> flat;               // "url" and "signature" at the top level
};

// What the feed offers when its version is newer than the running one.
struct UpdateOffer {
  std::string version;  // the parsed version written out, so without a leading "v"
  std::string url;
  std::string signature;
};

// RFC 3339 date-time: "2025-03-01T10:00:00Z" or "2025-03-01T15:30:00+05:30", optional
// fraction, "T"/"Z" in either case; the calendar date must exist.
bool is_rfc3339_date_time(std::string_view text);

// A URL with a scheme; http, https and the other hierarchical schemes also need a host.
bool is_absolute_url(std::string_view text);

// Reads a feed body. Keys other than the feed's are ignored and JSON null counts as absent;
// every entry of "platforms" must be well formed, those of other systems included.
Result<ReleaseFeed> parse_feed(std::string_view body);

// Reads a feed address's answer: 204 is "no update" (nullopt), another 2xx is a feed, any
// other status is an error.
Result<std::optional<ReleaseFeed>> read_feed_answer(long status, std::string_view body);

// Newer than `running`: the target of the first key present (or the flat target); no key
// present is an error. Equal or older: nullopt, whatever the targets hold.
Result<std::optional<UpdateOffer>> offer_from_feed(const ReleaseFeed& feed, const Version& running,
                                                   const std::vector<std::string>& keys);

}  // namespace dayfold::update

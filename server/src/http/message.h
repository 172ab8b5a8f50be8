// The request and answer as the routes see them, free of the connection library: a request's
// head (its body is read later, and only when its route takes it) and an answer whose body is
// either text or a file that is streamed from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dayfold {

// Header names and hosts compare this way: ASCII letters without regard to case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string path;         // percent-decoded, without query or fragment
  std::string remote_addr;  // the peer's IP address
  HeaderList headers;

  // The first header of that name (any case), or "" when there is none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is this file, streamed; `body` is ignored.
  std::optional<std::filesystem::path> file;

  // Replaces any header of that name (any case).
  void set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

// A text answer with its content type.
Response text_response(int status, std::string body, std::string content_type);

// What the routes make of a request from its head alone.
struct Route {
  // Set: the request is answered now and its body is never kept.
  std::optional<Response> answer;
  // Headers added to every answer this request gets, refusals by the connection layer included
  // (CORS headers, so that a page of another origin can read its error).
  HeaderList answer_headers;
  // Otherwise the body is read, up to this many bytes (more is refused with 413)...
  std::uint64_t body_limit = 0;
  // ...after `admit` (run on the database pool, in the turn of the request's client) gave no
  // answer; an answer refuses the call without reading the body.
  std::function<std::optional<Response>(const Request&)> admit;
  // ...and `handle` runs on the pool `work` names with the whole body. The pools serve client
  // addresses in turn (`client`, the address the call counts for; empty: the one flow of
  // calls without one), and within one its lanes: the one `lane` gives after admit (an account,
  // say), or the client's own calls when unset or empty. A lane runs a bounded number of calls
  // at once, and an account's keeps a bounded number waiting.
  std::function<Response(const Request&, std::string body)> handle;
  enum class Work { database, hashing };
  Work work = Work::database;
  std::string client;
  std::function<std::string()> lane;
};

using Router = std::function<Route(const Request&)>;

// The decoded path of a request target ("/a%20b?x" gives "/a b"), or nothing when an escape
// is malformed. "+" stays as it is.
std::optional<std::string> decode_target_path(std::string_view target);

}  // namespace dayfold

// Command-line flags of dayfold-server, parsed into one value.
// Parsing is pure (no file system access) so it is tested directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dayfold {

// The origins whose pages may call the API from another origin. The desktop program's page
// runs under its own scheme and host; this is the one place that names it.
inline const std::vector<std::string> kDefaultAllowedOrigins = {"dayfold://app"};

struct Config {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string web_dir;  // folder whose files are the site; empty means the built-in default
  std::string data_dir = "./data";
  std::string releases_dir;  // folder served under /desktop/; empty means data_dir/releases
  std::string
      database;  // "postgres://…", "postgresql://…" or "sqlite:PATH"; empty: SQLite in data_dir
  std::string smtp_url;  // empty: emails are written to data_dir/mail as .eml files
  std::string mail_from = "Dayfold <no-reply@localhost>";
  std::vector<std::string> allowed_origins = kDefaultAllowedOrigins;
  // The address of the one reverse proxy in front of the server, whose X-Forwarded-For names
  // the client (see api/client_address.h); empty: clients are the connections' peers.
  std::string trusted_proxy;
  // The memory, in MiB, that all request bodies being read may take together.
  std::uint64_t body_memory_mib = 256;
  // The most database connections the process opens for its calls; 0: the default for the
  // machine's cores (http/capacity.h).
  size_t database_connections = 0;
  // The most connections one client address holds at once; 0: a share of the descriptor
  // limit (http/capacity.h). A trusted proxy's connections are not counted this way.
  size_t max_connections_per_client = 0;
};

// The database URL the server uses: `database`, else the SQLite file data_dir/dayfold.sqlite3.
std::string database_url(const Config& config);

struct ParseResult {
  std::optional<Config> config;  // set on success
  std::string error;             // readable sentence when config is empty
  bool help = false;             // --help was asked for
};

// Reads "--flag value" and "--flag=value" pairs. Unknown flags and missing values are errors.
ParseResult parse_flags(const std::vector<std::string>& args);

// Splits "HOST:PORT" (or "[v6]:PORT"); port 0 asks the system for a free port.
bool parse_listen(const std::string& text, std::string& host, int& port);

// True for "scheme://host[:port]" without path, wildcard or blanks.
bool valid_origin(const std::string& origin);

std::string usage();

}  // namespace dayfold

// Command-line flags of dayfold-server, parsed into one value.
// Parsing is pure (no file system access) so it is tested directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dayfold {

struct Config {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string web_dir;   // folder whose files are the site; empty means the built-in default
  std::string data_dir = "./data";
};

struct ParseResult {
  std::optional<Config> config;  // set on success
  std::string error;             // readable sentence when config is empty
  bool help = false;             // --help was asked for
};

// Reads "--flag value" and "--flag=value" pairs. Unknown flags and missing values are errors.
ParseResult parse_flags(const std::vector<std::string>& args);

// Splits "HOST:PORT" (or "[v6]:PORT"); port 0 asks the system for a free port.
bool parse_listen(const std::string& text, std::string& host, int& port);

std::string usage();

}  // namespace dayfold

// Command-line flags of dayfold-server.
#include "config.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>

#include "api/client_address.h"
#include "store/database.h"

namespace dayfold {
namespace {

// A mebibyte short of 4 TiB: more than any machine's memory, and far from overflow in bytes.
constexpr std::uint64_t kMaxBodyMemoryMib = 4 * 1024 * 1024 - 1;

// `text` as a whole number from `least` to `most`, or nothing.
std::optional<std::uint64_t> number_in(const std::string& text, std::uint64_t least,
                                       std::uint64_t most) {
  // Parses the whole of `text` as an unsigned decimal number and then checks it against the
  // bounds. A leading sign, a space or an empty string makes from_chars fail. A value too big for
  // 64 bits sets ec to out of range. Trailing characters, as in "12a", leave `end` short of the
  // text's end.
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < least || number > most)
    return std::nullopt;
  return number;
}

}  // namespace

// The port follows the last colon, so a bracketed IPv6 host keeps its own colons. For example,
// "[::1]:8080" finds the colon at index 5, takes "[::1]" as the host, strips it to "::1" and reads
// port 8080.
bool parse_listen(const std::string& text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  // Rejects text with no colon, an empty host (":80") and an empty port ("host:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  // `h` cannot be empty here, because the colon is past index 0. The size check rejects "[]",
  // which would leave an empty host.
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  }
  const std::string p = text.substr(colon + 1);
  int value = -1;
  // For an int, from_chars accepts a leading '-', so "-1" parses and is then refused by the range
  // check. "+80" fails at the '+'.
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) return false;
  // Both outputs are written only once host and port have passed every check. On failure the
  // caller's values are left as they were.
  host = h;
  port = value;
  return true;
}

// An explicit --database URL wins. Otherwise the file is joined onto data_dir, so the default
// "./data" gives "sqlite:./data/dayfold.sqlite3" with POSIX separators.
std::string database_url(const Config& config) {
  if (!config.database.empty()) return config.database;
  return "sqlite:" + (std::filesystem::path(config.data_dir) / "dayfold.sqlite3").string();
}

std::string usage() {
  return "usage: dayfold-server [--listen HOST:PORT] [--web DIR] [--data DIR] [--releases DIR]\n"
         "                      [--database URL]\n"
         "                      [--smtp-url URL --mail-from ADDRESS] [--allow-origin ORIGIN]...\n"
         "                      [--trust-proxy ADDRESS] [--body-memory MIB]\n"
         "                      [--database-connections N] [--max-connections-per-client N]\n"
         "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8080; port 0 picks a "
         "free one)\n"
         "  --web DIR              folder of the page to serve (default: this checkout's web/)\n"
         "  --data DIR             folder for the server's data (default ./data, created when "
         "missing)\n"
         "  --releases DIR         desktop release feed and packages, served under /desktop/\n"
         "                         (default DIR/releases under --data, created when missing)\n"
         "  --database URL         postgres://USER@HOST:PORT/NAME (or postgresql://…) to share "
         "one\n"
         "                         database between several server processes, or sqlite:FILE\n"
         "                         (default: SQLite file DIR/dayfold.sqlite3 under --data)\n"
         "  --smtp-url URL         send emails through this server: smtps://HOST:465 or\n"
         "                         smtp://HOST:587 (STARTTLS required unless HOST is this "
         "machine);\n"
         "                         user and password may go in the URL (default: write each email\n"
         "                         as an .eml file under DIR/mail and log its path)\n"
         "  --mail-from ADDRESS    sender of the emails, e.g. \"Dayfold <no-reply@example.com>\"\n"
         "                         (needed with --smtp-url)\n"
         "  --allow-origin ORIGIN  another origin whose pages may call the API (repeatable;\n"
         "                         dayfold://app, the desktop program, is always allowed)\n"
         "  --trust-proxy ADDRESS  the IP address of the one reverse proxy in front of this\n"
         "                         server: for its requests, the last address of\n"
         "                         X-Forwarded-For is the client whose code mails and guesses\n"
         "                         are counted (default: none; every client is the connection's\n"
         "                         own address)\n"
         "  --body-memory MIB      memory for the request bodies being read, all clients together\n"
         "                         (default 256): past it a body over 64 KiB is answered 503\n"
         "  --database-connections N  the most database connections this process opens for its\n"
         "                         calls, 1 to 10000 (default: the database and hashing pools'\n"
         "                         threads, 20 on 8 cores); the upkeep opens one more\n"
         "  --max-connections-per-client N  the most connections one client address holds at\n"
         "                         once, 1 to 1000000; past it a new one is closed at once\n"
         "                         (default: a sixteenth of the descriptors left for connections,\n"
         "                         at least 8; a --trust-proxy address is not capped)\n";
}

// A separator at 0 means an empty scheme, and `sep + 3 >= size` means nothing follows "://".
// Either one rejects the origin.
bool valid_origin(const std::string& origin) {
  const auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= origin.size()) return false;
  for (size_t i = 0; i < sep; ++i) {
    const char c = origin[i];
    // The scheme may hold only letters, digits, '+', '-' and '.'. The cast to unsigned char keeps
    // isalnum defined for bytes above 0x7f.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  for (size_t i = sep + 3; i < origin.size(); ++i) {
    const char c = origin[i];
    if (c == '/' || c == '*' || static_cast<unsigned char>(c) <= 0x20) return false;
  }
  return true;
}

ParseResult parse_flags(const std::vector<std::string>& args) {
  ParseResult result;
  Config config;
  bool smtp_given = false;
  bool from_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // Only an argument starting with "--" is split at its first '='. The value after it may be
    // empty, as in "--web=".
    if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Help wins over any flag after it. An error in an earlier flag has already returned before
    // reaching here.
    if (flag == "--help" || flag == "-h") {
      result.help = true;
      return result;
    }
    // Known flags are checked before a value is looked for, so a lone "--bogus" at the end reports
    // an unknown option, not a missing value.
    const bool known = flag == "--listen" || flag == "--web" || flag == "--data" ||
                       flag == "--database" || flag == "--smtp-url" || flag == "--mail-from" ||
                       flag == "--allow-origin" || flag == "--trust-proxy" ||
                       flag == "--releases" || flag == "--body-memory" ||
                       flag == "--database-connections" || flag == "--max-connections-per-client";
    if (!known) {
      result.error = "unknown option " + flag;
      return result;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        result.error = "option " + flag + " needs a value";
        return result;
      }
      // The next argument is taken as the value whatever it looks like. For example, "--web
      // --data" sets web_dir to "--data".
      value = args[++i];
    }
    // Each branch overwrites its field, so a repeated flag keeps its last value. The exception is
    // --allow-origin, which appends.
    if (flag == "--listen") {
      if (!parse_listen(*value, config.host, config.port)) {
        result.error =
            "--listen needs HOST:PORT with a port from 0 to 65535, not \"" + *value + "\"";
        return result;
      }
    } else if (flag == "--database") {
      if (database_kind(*value) == DatabaseKind::unknown) {
        result.error = "--database needs postgres://…, postgresql://… or sqlite:FILE";
        return result;
      }
      config.database = *value;
    } else if (flag == "--smtp-url") {
      if (!value->starts_with("smtp://") && !value->starts_with("smtps://")) {
        result.error = "--smtp-url needs smtp://HOST[:PORT] or smtps://HOST[:PORT]";
        return result;
      }
      config.smtp_url = *value;
      smtp_given = true;
    } else if (flag == "--mail-from") {
      if (value->find('@') == std::string::npos ||
          value->find_first_of("\r\n") != std::string::npos) {
        result.error = "--mail-from needs an address such as \"Dayfold <no-reply@example.com>\"";
        return result;
      }
      config.mail_from = *value;
      from_given = true;
    } else if (flag == "--allow-origin") {
      if (!valid_origin(*value)) {
        result.error =
            "--allow-origin needs an origin such as https://example.com (scheme://host[:port]), "
            "not \"" +
            *value + "\"";
        return result;
      }
      // Origins are appended after kDefaultAllowedOrigins, so the desktop program's origin stays
      // allowed.
      config.allowed_origins.push_back(*value);
    } else if (flag == "--trust-proxy") {
      if (!is_ip_address(*value)) {
        result.error =
            "--trust-proxy needs the proxy's IP address, such as 127.0.0.1, not \"" + *value + "\"";
        return result;
      }
      config.trusted_proxy = *value;
    } else if (flag == "--body-memory") {
      // The upper bound keeps the MiB count far from overflowing when it is turned into bytes.
      const auto mib = number_in(*value, 1, kMaxBodyMemoryMib);
      if (!mib) {
        result.error = "--body-memory needs a whole number of MiB from 1 to " +
                       std::to_string(kMaxBodyMemoryMib) + ", not \"" + *value + "\"";
        return result;
      }
      config.body_memory_mib = *mib;
    } else if (flag == "--database-connections") {
      const auto count = number_in(*value, 1, 10000);
      if (!count) {
        result.error =
            "--database-connections needs a number from 1 to 10000, not \"" + *value + "\"";
        return result;
      }
      // The number is at most 10000, so the cast to size_t cannot lose anything.
      config.database_connections = static_cast<size_t>(*count);
    } else if (flag == "--max-connections-per-client") {
      const auto count = number_in(*value, 1, 1'000'000);
      if (!count) {
        result.error =
            "--max-connections-per-client needs a number from 1 to 1000000, not \"" + *value + "\"";
        return result;
      }
      config.max_connections_per_client = static_cast<size_t>(*count);
    } else if (value->empty()) {
      result.error = "option " + flag + " needs a folder";
      return result;
    } else if (flag == "--web") {
      config.web_dir = *value;
    } else if (flag == "--releases") {
      config.releases_dir = *value;
    } else {
      // --data is the only known flag left at this point.
      config.data_dir = *value;
    }
  }
  // This check waits until every flag is read, so --smtp-url and --mail-from may come in either
  // order. --mail-from alone is accepted and only sets the sender.
  if (smtp_given && !from_given) {
    result.error = "--smtp-url needs --mail-from as well";
    return result;
  }
  // Config starts from its member defaults, so any flag not given keeps its default.
  result.config = config;
  return result;
}

}  // namespace dayfold

// Command-line flags of dayfold-server.
#include "config.h"

#include <charconv>

namespace dayfold {

bool parse_listen(const std::string& text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  }
  const std::string p = text.substr(colon + 1);
  int value = -1;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) return false;
  host = h;
  port = value;
  return true;
}

std::string usage() {
  return "usage: dayfold-server [--listen HOST:PORT] [--web DIR] [--data DIR]\n"
         "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
         "  --web DIR           folder of the page to serve (default: this checkout's web/)\n"
         "  --data DIR          folder for the server's data (default ./data, created when missing)\n";
}

ParseResult parse_flags(const std::vector<std::string>& args) {
  ParseResult result;
  Config config;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h") {
      result.help = true;
      return result;
    }
    const bool known = flag == "--listen" || flag == "--web" || flag == "--data";
    if (!known) {
      result.error = "unknown option " + flag;
      return result;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        result.error = "option " + flag + " needs a value";
        return result;
      }
      value = args[++i];
    }
    if (flag == "--listen") {
      if (!parse_listen(*value, config.host, config.port)) {
        result.error = "--listen needs HOST:PORT with a port from 0 to 65535, not \"" + *value + "\"";
        return result;
      }
    } else if (value->empty()) {
      result.error = "option " + flag + " needs a folder";
      return result;
    } else if (flag == "--web") {
      config.web_dir = *value;
    } else {
      config.data_dir = *value;
    }
  }
  result.config = config;
  return result;
}

}  // namespace dayfold

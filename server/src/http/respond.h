// The server's one error shape: every failed call answers {"error": "<readable sentence>"}.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace dayfold {

inline void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  // Error sentences may quote request headers (an Origin); bytes that are not UTF-8 become
  // U+FFFD instead of making the answer itself fail.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(text), "application/json");
}

inline void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, nlohmann::ordered_json{{"error", message}});
}

}  // namespace dayfold

// The host's side of the page bridge: every command call from a page passes the permission
// check, then goes to the host's core commands or to the product's command handler.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "../platform/host.hpp"

namespace dayfold {

class Bridge {
 public:
  explicit Bridge(CommandHandler product_commands) : product_(std::move(product_commands)) {}

  // Answers `call` through its responder, now or later. Main thread only.
  void handle(Host& host, Invocation call);

 private:
  Result<nlohmann::json> core_command(Host& host, const Invocation& call, std::string_view group,
                                      std::string_view command);
  Result<nlohmann::json> event_command(Host& host, const Invocation& call,
                                       std::string_view command);

  struct Listener {
    std::string event;
    std::string window;
    long long handler = 0;  // the page-side callback id
  };
  CommandHandler product_;
  std::map<long long, Listener> listeners_;  // by event id
  long long next_event_id_ = 1;
};

}  // namespace dayfold

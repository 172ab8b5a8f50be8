// The program's side of the page bridge. Every message a page posts arrives here whole: it
// is read as a command call (name and arguments), checked against the page's grant, then
// answered by the host's core commands or handed to the product's command handler. Every
// rejection is decided here, so none of it needs a window to be tested.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "../platform/host.hpp"
#include "app_context.hpp"

namespace dayfold {

// A command call from a page, read from its message. `respond` must be called exactly once,
// from any thread.
struct Invocation {
  std::string name;
  nlohmann::json args;       // always an object
  Window* window = nullptr;  // the calling window; nullptr when the caller is not a window's
  bool app_page = false;     // the calling frame shows the page served from the embedded files
  std::function<void(Result<nlohmann::json>)> respond;
};

// Answers true when it took the call (and will answer it), false to leave it unknown.
using CommandHandler = std::function<bool(Host&, Invocation&)>;

struct CommandCall {
  std::string name;
  nlohmann::json args;  // an object; {} when the message has none or null
};

// Reads a page message: a JSON object with a text "cmd" and, optionally, an object (or null)
// "args". nullopt text (the page posted something other than a string), other JSON or a
// wrong shape give "invalid command message" with the reason.
Result<CommandCall> read_page_message(const std::optional<std::string>& text);

// The window a window or web view command is about: the one named by a text `label`
// argument, else the calling window; nullptr when there is no such window.
Window* target_window(Host& host, const Invocation& call);

class Bridge {
 public:
  Bridge(std::shared_ptr<const AppContext> context, CommandHandler product_commands)
      : context_(std::move(context)), product_(std::move(product_commands)) {}

  // Answers the message through its responder, now or later. Main thread only.
  void handle(Host& host, PageMessage message);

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
  std::shared_ptr<const AppContext> context_;
  CommandHandler product_;
  std::map<long long, Listener> listeners_;  // by event id
  long long next_event_id_ = 1;
};

}  // namespace dayfold

// Window "main" and the behaviour around it. All of this runs on the main thread.
#include "setup.hpp"

#include <cstdlib>

#include "../core/config.hpp"
#include "update_watcher.hpp"
#include "updates_env.hpp"

namespace dayfold {

// Returning true lets the navigation go ahead. For an external address, the URL is offered to the
// opener when that service exists, and the in-window navigation is still cancelled. The final
// return covers values outside the enum.
bool guard_navigation(Host& host, const std::string& url) {
  switch (decide_navigation(url, host.origin())) {
    case Navigation::allow:
      return true;
    case Navigation::open_external:
      if (Opener* opener = host.opener()) (void)opener->open_url(url);  // errors are dropped
      return false;
    case Navigation::cancel:
      return false;
  }
  return false;
}

Status setup(Host& host) {
  WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.page = std::string(config::kStartPage);
  spec.title = std::string(config::kProductName);
  spec.width = 1100;
  spec.height = 760;
  spec.min_width = 360;
  spec.min_height = 560;
  spec.centred = true;
  // The hook holds host by reference, so the host must outlive window "main".
  spec.on_navigation = [&host](const std::string& url) { return guard_navigation(host, url); };
  auto window = host.create_window(std::move(spec));
  if (!window) return window.error();
  // The window is already created at this point, so disabling updates skips only the watcher.
  if (updates_disabled(std::getenv(kNoUpdatesVariable))) return Ok{};
  start_update_watcher(host);
  return Ok{};
}

void second_instance(Host& host, const std::vector<std::string>&, const std::string&) {
  // When window "main" no longer exists, a second start changes nothing.
  Window* window = host.window(kMainWindow);
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

}  // namespace dayfold

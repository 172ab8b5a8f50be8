// The product's hooks into the host: the setup hook that builds window "main", the
// navigation guard it carries, and the handler for a second start of the program.
#pragma once

#include <string>
#include <vector>

#include "../platform/host.hpp"

namespace dayfold {

inline constexpr std::string_view kMainWindow = "main";

// Builds window "main" and starts the update watcher unless DAYFOLD_NO_UPDATES is set.
Status setup(Host& host);

// Allows the host's own origin; hands web and mail addresses to the opener and cancels.
bool guard_navigation(Host& host, const std::string& url);

// Brings window "main" back: un-minimise, show, focus; the arguments are not used.
void second_instance(Host& host, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace dayfold

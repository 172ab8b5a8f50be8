// The scripts the host injects into every page of its windows before the page's own
// scripts run: the host's page interface, then those of the dialog, opener, updater and
// window-state components.
#pragma once

#include <array>
#include <string_view>

namespace dayfold {

// The name of the message channel the page interface posts commands to.
inline constexpr std::string_view kBridgeChannel = "dayfoldHost";

std::array<std::string_view, 5> page_scripts();

}  // namespace dayfold

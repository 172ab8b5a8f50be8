// The scripts the host injects into every page of its windows before the page's own
// scripts run: the host's page interface, then those of the dialog, opener, updater and
// window-state components. They are the .js files of desktop/page-scripts, embedded as they
// are (not compressed: they are injected whole at every page load).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "../core/assets.hpp"

namespace dayfold {

// The files in the order they are injected.
inline constexpr std::array<std::string_view, 5> kPageScriptFiles = {
    "/host.js", "/dialog.js", "/opener.js", "/updater.js", "/window-state.js"};

// The table the build generated from desktop/page-scripts (plain text, not Brotli).
AssetTable page_script_files();

// The five script texts in injection order; an error naming a file the build did not embed.
Result<std::vector<std::string_view>> page_scripts();

}  // namespace dayfold

// Which entry of the feed's "platforms" this program takes. A key names the system, the
// processor and the way the running program was installed; the plain system-and-processor
// key is the fallback. Both systems' rules live here so each can be tested on any machine.
#pragma once

#include <string>
#include <vector>

namespace dayfold::update {

enum class System { linux, windows };

#if defined(_WIN32)
inline constexpr System kThisSystem = System::windows;
#else
inline constexpr System kThisSystem = System::linux;
#endif

// The kind of the installed program in the first key: "nsis" (installed by a setup program)
// on Windows, "zip" (an executable replaced from a ZIP update package) on Linux.
const char* install_kind(System system);

// The keys to look up, in order: "<system>-x86_64-<kind>", then "<system>-x86_64".
std::vector<std::string> target_keys(System system);

}  // namespace dayfold::update

// Target keys of the release feed, per system.
#include "targets.hpp"

namespace dayfold::update {

const char* install_kind(System system) {
  return system == System::windows ? "nsis" : "zip";
}

std::vector<std::string> target_keys(System system) {
  std::string base = system == System::windows ? "windows-x86_64" : "linux-x86_64";
  return {base + "-" + install_kind(system), base};
}

}  // namespace dayfold::update

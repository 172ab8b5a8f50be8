// The update watcher's entry. The feed check, download and install prompt are not part of
// this host yet: starting the watcher schedules nothing, so a started and a disabled watcher
// look the same from outside.
#include "update_watcher.hpp"

namespace dayfold {

void start_update_watcher(Host&) {}

}  // namespace dayfold

// The background task that checks the signed release feed. setup() starts it unless
// DAYFOLD_NO_UPDATES says otherwise.
#pragma once

#include "../platform/host.hpp"

namespace dayfold {

// Starts the watcher as a detached background task; nothing waits for it or stops it.
void start_update_watcher(Host& host);

}  // namespace dayfold

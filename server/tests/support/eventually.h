// Waiting in a test for a state it needs, not for a fixed time: the state is polled until it
// holds or the bound passes.
#pragma once

#include <chrono>
#include <thread>

namespace dayfold::testing {

// True once `done` holds, polled every millisecond; false when it does not within `bound`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dayfold::testing

// The rule for DAYFOLD_NO_UPDATES: any value that is valid text (the empty one, "0" and
// "false" included) turns the update watcher off; an unset or undecodable value does not.
#pragma once

namespace dayfold {

inline constexpr const char* kNoUpdatesVariable = "DAYFOLD_NO_UPDATES";

// `value` is the variable's raw value, or nullptr when it is not set.
bool updates_disabled(const char* value);

}  // namespace dayfold

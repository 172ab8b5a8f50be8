// The DAYFOLD_NO_UPDATES rule. On Linux a value is bytes; "valid text" means valid UTF-8,
// the counterpart of a UTF-16 value without unpaired surrogates on Windows.
#include "updates_env.hpp"

#include "../core/utf8.hpp"

namespace dayfold {

bool updates_disabled(const char* value) {
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace dayfold

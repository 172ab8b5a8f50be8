// The check of a request's Transfer-Encoding headers.
#include "http/transfer_coding.h"

#include "text.h"

namespace dayfold {

bool is_supported_transfer_coding(const HeaderList& headers) {
  int codings = 0;
  for (const auto& [name, value] : headers) {
    if (!equal_ignoring_case(name, "Transfer-Encoding")) continue;
    if (++codings > 1 || !equal_ignoring_case(trim_blanks(value), "chunked")) return false;
  }
  return true;
}

}  // namespace dayfold

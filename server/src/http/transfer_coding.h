// Transfer codings of a request. The one this server decodes is "chunked"; a body sent in any
// other coding ("gzip, chunked", "gzip") would be taken as its coded bytes, or its length
// misread, so such a request is refused as a whole.
#pragma once

#include "http/message.h"

namespace dayfold {

// True when `headers` name no transfer coding (no Transfer-Encoding header) or exactly one,
// "chunked" (any case, blanks around it allowed), in one header. Any other coding, a list
// of several, an empty value or a second Transfer-Encoding header gives false.
bool is_supported_transfer_coding(const HeaderList& headers);

}  // namespace dayfold

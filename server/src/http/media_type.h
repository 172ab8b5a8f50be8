// Media types as a Content-Type header names them: "Application/JSON; charset=UTF-8" is
// application/json. The type and subtype are matched whole and without regard to case; the
// parameters after ";" are not looked at.
#pragma once

#include <string_view>

namespace dayfold {

// True when the header value `content_type` names the media type `type` (written
// "type/subtype"). False for an empty value and for any other type, also one that merely
// begins like it ("application/jsonp").
bool is_media_type(std::string_view content_type, std::string_view type);

}  // namespace dayfold

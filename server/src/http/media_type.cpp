// Media-type matching of Content-Type values.
#include "http/media_type.h"

#include "http/message.h"
#include "text.h"

namespace dayfold {

bool is_media_type(std::string_view content_type, std::string_view type) {
  // With no ';', find gives npos and substr keeps the whole value, which is then compared whole,
  // ignoring case.
  const auto parameters = content_type.find(';');
  const auto named = trim_blanks(content_type.substr(0, parameters));
  return !named.empty() && equal_ignoring_case(named, type);
}

}  // namespace dayfold

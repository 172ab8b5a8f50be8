// The one escaper for text that crosses into page script (evaluated scripts, injected data).
// Its output is a JSON string literal that is also safe inside HTML and as JS source.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dayfold {

// Quotes `text` as a JSON string literal. Escapes quotes, backslashes and control
// characters, writes "<", ">", "&", "'", U+2028 and U+2029 as \u escapes, and replaces
// invalid UTF-8 with U+FFFD, so the result can end no string, comment or script element.
std::string script_string(std::string_view text);

// The JSON text of an answer for the page. Texts that are not valid UTF-8 (file names are
// bytes on Linux, so a chosen path or a folder can hold any) get U+FFFD for each bad byte
// instead of making the serialisation fail.
std::string script_json(const nlohmann::json& value);

}  // namespace dayfold

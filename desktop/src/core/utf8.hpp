// Strict UTF-8 validation: the Linux counterpart of "valid Unicode" for environment values
// and for text that crosses into script. Encoded surrogates and overlong forms are invalid.
#pragma once

#include <string>
#include <string_view>

namespace dayfold {

bool is_valid_utf8(std::string_view text);

// Decodes one code point at `pos` and advances it; answers U+FFFD (advancing one byte) on
// an invalid sequence. `pos` must be below text.size().
char32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace dayfold

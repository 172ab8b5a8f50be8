// Putting a new program file in place of the running one on Linux: written beside it under a
// temporary name, made executable, then renamed over it in one step, so the old file is whole
// until the new one is; on any failure the temporary file goes and the old program stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "result.hpp"

namespace dayfold::update {

// The running program's own file (/proc/self/exe resolved).
Result<std::filesystem::path> running_program();

// Replaces `target` with `program`. The new file gets the old one's permission bits (at
// least owner read and execute). Errors name the file and the system's reason.
Status replace_program(const std::filesystem::path& target, std::span<const std::uint8_t> program);

}  // namespace dayfold::update

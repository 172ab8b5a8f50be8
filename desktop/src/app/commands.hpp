// The product's own commands, `print_page` and `save_file`: the command dispatcher that the
// host calls for every command outside its core groups, and the pure parts of saving.
#pragma once

#include <string>
#include <string_view>

#include "bridge.hpp"

namespace dayfold {

// Takes exactly "print_page" and "save_file" (byte for byte) and answers them; leaves
// every other name to the host, which rejects it as unknown.
bool command_dispatcher(Host& host, Invocation& call);

// Keeps letters and numbers of any script and " ._-"; every other character (a code point,
// not a byte) becomes one "_". Nothing is trimmed; an empty name stays empty.
std::string clean_file_name(std::string_view name);

// The Save dialog's filter for a cleaned name: "CSV"/"csv" for ".csv", "Backup"/"json" for
// ".json", none otherwise (case-sensitive).
SaveDialogOptions save_dialog_options(std::string name);

// Writes `contents` to `path`, replacing any existing file; the error is
// "Could not save the file: " + the system's description.
Status write_file(const std::string& path, std::string_view contents);

}  // namespace dayfold

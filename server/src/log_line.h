// The server's log: one line per event on stderr. Much of what is logged comes from outside
// (a request's path, a database's or mail server's message), so every byte that could end a
// line or steer a terminal is written as a visible escape: a line read back is always one
// event, exactly as the server wrote it.
#pragma once

#include <string>
#include <string_view>

namespace dayfold {

// `text` as it may go into the log: "\\" for a backslash, "\n", "\r" and "\t" for those,
// "\xNN" (lower-case hex) for each byte of any other control character (C0, DEL, and C1 written
// in UTF-8) and for each byte that is not part of well-formed UTF-8; everything else unchanged.
std::string log_escape(std::string_view text);

// Writes log_escape(text) and a newline to stderr in one write.
void log_line(std::string_view text);

}  // namespace dayfold

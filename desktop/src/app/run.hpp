// The program's start: components and hooks registered in order, the application context
// built on its own thread, the host built, the event loop run.
#pragma once

namespace dayfold {

// Answers the process's exit code: the event loop's, or 101 when the start fails. A second
// start of the program ends the process with 0 while the host is built.
int run();

}  // namespace dayfold

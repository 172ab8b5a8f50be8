// The update units use the desktop program's one error shape: a readable sentence by value.
#pragma once

#if __has_include("../status.hpp")
#include "../status.hpp"
#else
#include "../../lib/status.hpp"
#endif

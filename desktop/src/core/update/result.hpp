// The update units use the desktop program's one error shape: a readable sentence by value.
#pragma once

#include "../status.hpp"

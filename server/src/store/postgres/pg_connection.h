// PostgreSQL back end (libpq), so that several server processes can share one database.
// Writers of one account serialize on that account's row (SELECT … FOR UPDATE); schema
// steps run under an advisory lock so that processes starting together apply each once.
#pragma once

#include <memory>
#include <string>

#include "store/database.h"

namespace dayfold {

std::unique_ptr<Database> open_postgres(const std::string& url, size_t pool_size);

}  // namespace dayfold

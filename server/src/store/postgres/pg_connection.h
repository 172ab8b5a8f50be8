// PostgreSQL back end (libpq), so that several server processes can share one database.
// Writers of one account serialize on that account's row (SELECT … FOR UPDATE); schema
// steps run under an advisory lock so that processes starting together apply each once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/database.h"

namespace dayfold {

std::unique_ptr<Database> open_postgres(const std::string& url, size_t pool_size);

// What a failed statement's SQLSTATE means to the callers: a uniqueness conflict, a wait that
// was ended (deadlock, lock or statement time-out), the database out of reach or out of a
// resource (class 53: disk, memory, connections), or anything else.
StoreError postgres_error_kind(std::string_view sqlstate);

}  // namespace dayfold

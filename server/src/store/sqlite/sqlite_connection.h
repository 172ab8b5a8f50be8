// SQLite back end: one database file in WAL mode with synchronous=FULL, so that every
// commit the server has answered survives a crash. Writers of this process take a shared
// mutex before BEGIN IMMEDIATE (or before a write outside a transaction), so they queue
// instead of spinning on SQLITE_BUSY.
#pragma once

#include <memory>
#include <string>

#include "store/database.h"

namespace dayfold {

std::unique_ptr<Database> open_sqlite(const std::string& path, size_t pool_size);

}  // namespace dayfold

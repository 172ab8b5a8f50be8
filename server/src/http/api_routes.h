// The account and sync API under /api/: one table of routes with their body limits, the
// checks every call passes before its body is read (origin, method, content type),
// the token check before the body is buffered, and the one error shape {"error": "…"}.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "api/accounts.h"
#include "api/sync.h"

namespace dayfold {

inline constexpr size_t kAccountBodyLimit = 64 * 1024;
inline constexpr size_t kSyncBodyLimit = 8 * 1024 * 1024;

// Registers the API routes and the handlers that give API paths their JSON error answers.
void register_api_routes(httplib::Server& server, AccountsApi& accounts, SyncApi& sync,
                         std::vector<std::string> allowed_origins);

}  // namespace dayfold

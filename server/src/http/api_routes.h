// The account and sync API under /api/: one table of routes with their body limits, the
// checks every call passes before its body is read (origin, method, content type), the token
// check before the body is read, and the one error shape {"error": "…"}.
#pragma once

#include <string>
#include <vector>

#include "api/accounts.h"
#include "api/sync.h"
#include "http/message.h"

namespace dayfold {

inline constexpr size_t kAccountBodyLimit = 64 * 1024;
inline constexpr size_t kSyncBodyLimit = 8 * 1024 * 1024;

bool is_api_path(const std::string& path);

// The router of /api/ paths. The APIs must outlive it. Requests from `trusted_proxy` (when not
// empty) count for the client that proxy names last in X-Forwarded-For.
Router api_router(AccountsApi& accounts, SyncApi& sync, std::vector<std::string> allowed_origins,
                  std::string trusted_proxy);

}  // namespace dayfold

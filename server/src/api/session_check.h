// The check every signed-in call makes inside its own transaction, before it reads or writes:
// the session its token named when the call was admitted still exists. Account and session
// numbers are never given out twice, so a call admitted for an account deleted meanwhile can
// never act for one that signed up since.
#pragma once

#include <cstdint>

#include "store/database.h"
#include "store/queries.h"

namespace dayfold {

// Locks the session's account (`lock`, as queries::lock_account) and gives its last sequence
// number. Throws ApiError 401 "Your account no longer exists. Sign in again." when the account
// is gone, and "Your sign-in has ended. Sign in again." when only the session is (a sign-out,
// a password reset).
std::int64_t confirm_session(Connection& c, const SessionRow& session, RowLock lock);

}  // namespace dayfold

// The session check of signed-in calls.
#include "api/session_check.h"

#include "api/errors.h"

namespace dayfold {

// The account is locked before the session is looked up, so both checks and the caller's later
// reads and writes happen under the same lock.
std::int64_t confirm_session(Connection& c, const SessionRow& session, RowLock lock) {
  const auto last_seq = queries::lock_account(c, session.account_id, lock);
  if (!last_seq) throw unauthorized("Your account no longer exists. Sign in again.");
  if (!queries::session_exists(c, session.id, session.account_id)) {
    throw unauthorized("Your sign-in has ended. Sign in again.");
  }
  return *last_seq;
}

}  // namespace dayfold

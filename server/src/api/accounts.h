// The account calls: register, login, verify, resend, forgot, reset, logout, account/delete,
// and the look-up of a session by its bearer token. Argon2 runs outside transactions so that
// a slow hash never holds a database lock; guesses are counted before they are checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/fields.h"
#include "clock.h"
#include "mail/mailer.h"
#include "store/database.h"
#include "store/queries.h"

namespace dayfold {

inline constexpr std::int64_t kCodeLifetimeMs = 15 * 60 * 1000;
inline constexpr int kCodeTries = 5;
// A sign-in that has not been used for this long ends: its next call is refused with 401.
inline constexpr std::int64_t kSessionIdleLimitMs = 90LL * 24 * 60 * 60 * 1000;

class AccountsApi {
 public:
  AccountsApi(Database& db, MailQueue& mail, const Clock& clock)
      : db_(db), mail_(mail), clock_(clock) {}

  // Each takes the parsed body and the client's address and gives the answer object; refusals
  // throw ApiError, database failures StoreFailure.
  Json register_account(const Json& body);
  Json login(const Json& body, const std::string& client);
  Json verify(const Json& body, const std::string& client);
  Json resend(const Json& body);
  Json forgot(const Json& body);
  Json reset(const Json& body, const std::string& client);
  Json logout(const SessionRow& session);
  Json delete_account(const Json& body, const SessionRow& session, const std::string& client);

  // The live session of a token; nothing for an empty, unknown or revoked one, nor for one
  // unused for kSessionIdleLimitMs (which is then removed).
  std::optional<SessionRow> authenticate(std::string_view token);

 private:
  // Stores a fresh code for the account when the address may get mail now; gives the code.
  std::optional<std::string> issue_code(Connection& c, std::int64_t account_id,
                                        const std::string& email, const std::string& purpose,
                                        std::int64_t now);
  // Checks `code` against the account's live code for `purpose`, counting the try; true
  // consumes the code. Unknown accounts fail like wrong codes.
  bool use_code(Connection& c, const std::optional<AccountRow>& account, const std::string& purpose,
                const std::string& code, std::int64_t now);
  Json start_session(Connection& c, const AccountRow& account, const std::string& device,
                     std::int64_t now);

  Database& db_;
  MailQueue& mail_;
  const Clock& clock_;
};

}  // namespace dayfold

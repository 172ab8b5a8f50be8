// The account calls: register, login, verify, resend, forgot, reset, logout, account/delete,
// and the look-up of a session by its bearer token. Argon2 runs outside transactions so that
// a slow hash never holds a database lock; guesses are counted before they are checked.
//
// A confirmation code confirms the registration it was mailed for: until the address is
// confirmed, every registration keeps its own name, password hash and code, so that someone who
// registers an address that is not theirs never sets the password its owner signs in with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/account_limits.h"
#include "api/fields.h"
#include "api/refusal_memo.h"
#include "clock.h"
#include "mail/mailer.h"
#include "store/database.h"
#include "store/queries.h"

namespace dayfold {

class AccountsApi {
 public:
  AccountsApi(Database& db, MailQueue& mail, const Clock& clock)
      : db_(db), mail_(mail), clock_(clock) {}

  // Each takes the parsed body and the client's address (see client_address.h) and gives the
  // answer object; refusals throw ApiError, database failures StoreFailure. The calls that
  // mail a code count them per client as well as per address.
  Json register_account(const Json& body, const std::string& client);
  Json login(const Json& body, const std::string& client);
  Json verify(const Json& body, const std::string& client);
  Json resend(const Json& body, const std::string& client);
  Json forgot(const Json& body, const std::string& client);
  Json reset(const Json& body, const std::string& client);
  Json logout(const SessionRow& session);
  Json delete_account(const Json& body, const SessionRow& session, const std::string& client);

  // The live session of a token; nothing for an empty, unknown or revoked one, nor for one
  // unused for kSessionIdleLimitMs (which is then removed).
  std::optional<SessionRow> authenticate(std::string_view token);

 private:
  enum class Purpose { verify, reset };
  // Gives a fresh code for `purpose` when the client and the address may be mailed one now,
  // and stores its hash: a reset code on the account; a confirmation code on the registration
  // it confirms, a new one when `registration` is given, else the newest. Throws ApiError 429
  // when the client has asked for too many codes; gives nothing while the address waits (its
  // wait in `wait_ms`). The answer is the same whether or not the address has an account.
  std::optional<std::string> issue_code(Connection& c, const std::string& client,
                                        const std::string& email,
                                        const std::optional<AccountRow>& account, Purpose purpose,
                                        const std::optional<queries::NewRegistration>& registration,
                                        std::int64_t now, std::int64_t& wait_ms);
  void mail_code(const std::string& email, Purpose purpose, const std::optional<std::string>& code);
  // Opens a session and gives the sign-in answer: `token`, `user` and `deviceKey` (the key
  // `shown_key` when it is one of the account's, else a new one).
  Json start_session(Connection& c, const AccountRow& account, const std::string& device,
                     const std::string& shown_key, std::int64_t now);

  Database& db_;
  MailQueue& mail_;
  const Clock& clock_;
  // Clients lately refused codes: their further sign-ups are refused without a database call.
  RefusalMemo waiting_clients_;
};

}  // namespace dayfold

// Account calls on top of the queries, the throttle and the mail queue.
#include "api/accounts.h"

#include "api/credentials.h"
#include "api/errors.h"
#include "api/throttle.h"
#include "mail/message.h"

namespace dayfold {
namespace {

constexpr const char* kWrongLogin = "The email or password is wrong.";
constexpr const char* kWrongCode =
    "That code is not valid. Check the latest email, or ask for a new code.";
constexpr std::int64_t kTouchEveryMs = 60 * 60 * 1000;

std::string hash_or_fail(std::string_view password) {
  try {
    return hash_password(password);
  } catch (const std::exception&) {
    throw ApiError(503, to_string(ServerError::crypto));
  }
}

std::vector<ThrottleKey> login_keys(const std::string& email, const std::string& client) {
  return {{"login:" + email, kPerAccount}, {"login-ip:" + client, kPerClient}};
}

std::vector<ThrottleKey> code_keys(const std::string& email, const std::string& client) {
  return {{"code:" + email, kPerAccount}, {"code-ip:" + client, kPerClient}};
}

// Counts one guess in its own transaction, so the count stays even when the guess fails.
void count_guess(Database& db, const std::vector<ThrottleKey>& keys, std::int64_t now) {
  auto c = db.acquire();
  Transaction tx(*c, TxMode::write);
  count_attempt(*c, keys, now);
  tx.commit();
}

void forgive(Connection& c, const std::vector<ThrottleKey>& keys) {
  forget_attempts(c, keys[0].first);
  give_back_attempt(c, keys[1]);
}

Json empty_answer() {
  return Json::object();
}

}  // namespace

std::optional<std::string> AccountsApi::issue_code(Connection& c, std::int64_t account_id,
                                                   const std::string& email,
                                                   const std::string& purpose, std::int64_t now) {
  std::int64_t wait = 0;
  if (!mail_allowed(c, "mail:" + purpose + ":" + email, now, wait)) return std::nullopt;
  std::string code = new_code();
  queries::put_code(c, account_id, purpose, code_hash(code), now + kCodeLifetimeMs);
  return code;
}

bool AccountsApi::use_code(Connection& c, const std::optional<AccountRow>& account,
                           const std::string& purpose, const std::string& code, std::int64_t now) {
  if (!account) return false;
  const auto stored = queries::code_for(c, account->id, purpose);
  if (!stored || stored->expires_at <= now || stored->tries >= kCodeTries) return false;
  if (!code_matches(stored->code_hash, code)) {
    queries::set_code_tries(c, account->id, purpose, stored->tries + 1);
    return false;
  }
  queries::delete_code(c, account->id, purpose);
  return true;
}

Json AccountsApi::start_session(Connection& c, const AccountRow& account, const std::string& device,
                                std::int64_t now) {
  const std::string token = new_token();
  queries::insert_session(c, account.id, token_hash(token), device, now);
  Json answer;
  answer["token"] = token;
  answer["user"] = Json{{"email", account.email}, {"name", account.name}};
  return answer;
}

Json AccountsApi::register_account(const Json& body) {
  const std::string name = name_field(body);
  const std::string email = email_field(body);
  const std::string password = new_password_field(body);
  const std::string hash = hash_or_fail(password);
  const auto now = clock_.now_ms();

  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    if (account && account->verified) {
      throw ApiError(409, "An account with this email already exists. Sign in instead.");
    }
    std::int64_t id = 0;
    if (account) {
      // Whoever proves the address with the code sets the password: the last registration wins.
      id = account->id;
      queries::update_unverified_account(*c, id, name, hash);
    } else {
      id = queries::insert_account(*c, email, name, hash, now);
    }
    code = issue_code(*c, id, email, "verify", now);
    tx.commit();
  }
  if (code) mail_.send(code_mail(email, "verify", *code));
  return empty_answer();
}

Json AccountsApi::login(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string password = text_field(body, "password");
  const std::string device = device_field(body);
  const auto keys = login_keys(email, client);
  count_guess(db_, keys, clock_.now_ms());

  std::optional<AccountRow> account;
  {
    auto c = db_.acquire();
    account = queries::account_by_email(*c, email);
  }
  bool ok = false;
  if (account && password.size() <= 1024) {
    ok = password_matches(account->password_hash, password);
  } else {
    spend_password_check_time(password.substr(0, 1024));
  }
  if (!ok) throw unauthorized(kWrongLogin);

  const auto now = clock_.now_ms();
  std::optional<std::string> code;
  Json answer = empty_answer();
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    // The password was checked outside any transaction; a reset or deletion that committed
    // since then wins, so that no session outlives the password it was opened with.
    const auto current = queries::account_by_email(*c, email, RowLock::update);
    if (!current || current->id != account->id ||
        current->password_hash != account->password_hash) {
      throw unauthorized(kWrongLogin);
    }
    forgive(*c, keys);
    if (current->verified) {
      answer = start_session(*c, *current, device, now);
    } else {
      code = issue_code(*c, current->id, email, "verify", now);
    }
    tx.commit();
  }
  if (code) mail_.send(code_mail(email, "verify", *code));
  return answer;
}

Json AccountsApi::verify(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string code = code_field(body);
  const std::string device = device_field(body);
  const auto keys = code_keys(email, client);
  const auto now = clock_.now_ms();

  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  count_attempt(*c, keys, now);
  auto account = queries::account_by_email(*c, email, RowLock::update);
  if (!use_code(*c, account, "verify", code, now)) {
    tx.commit();  // keep the counted try
    throw bad_request(kWrongCode);
  }
  queries::mark_verified(*c, account->id);
  forgive(*c, keys);
  Json answer = start_session(*c, *account, device, now);
  tx.commit();
  return answer;
}

Json AccountsApi::resend(const Json& body) {
  const std::string email = email_field(body);
  const std::string purpose = text_field(body, "purpose");
  if (purpose != "verify" && purpose != "reset") {
    throw bad_request("The field \"purpose\" must be \"verify\" or \"reset\".");
  }
  const auto now = clock_.now_ms();
  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    // The wait is per address whether or not it has an account, so answers reveal nothing.
    std::int64_t wait = 0;
    if (!mail_allowed(*c, "mail:" + purpose + ":" + email, now, wait)) {
      throw ApiError(429, "A code was sent less than a minute ago. " + try_again_in(wait),
                     retry_after_seconds(wait));
    }
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    if (account && (purpose == "reset" || !account->verified)) {
      code = new_code();
      queries::put_code(*c, account->id, purpose, code_hash(*code), now + kCodeLifetimeMs);
    }
    tx.commit();
  }
  if (code) mail_.send(code_mail(email, purpose, *code));
  return empty_answer();
}

Json AccountsApi::forgot(const Json& body) {
  const std::string email = email_field(body);
  const auto now = clock_.now_ms();
  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    // The same reads and writes happen for unknown addresses; only the mail differs, and it
    // goes out on the mail thread after the answer.
    std::int64_t wait = 0;
    const bool allowed = mail_allowed(*c, "mail:reset:" + email, now, wait);
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    if (allowed && account) {
      code = new_code();
      queries::put_code(*c, account->id, "reset", code_hash(*code), now + kCodeLifetimeMs);
    }
    tx.commit();
  }
  if (code) mail_.send(code_mail(email, "reset", *code));
  return empty_answer();
}

Json AccountsApi::reset(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string code = code_field(body);
  const std::string password = new_password_field(body);
  const std::string device = device_field(body);
  const auto keys = code_keys(email, client);

  std::optional<AccountRow> account;
  {
    // The code is checked and used up first, so that a wrong one costs no password hash.
    const auto now = clock_.now_ms();
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    count_attempt(*c, keys, now);
    account = queries::account_by_email(*c, email, RowLock::update);
    const bool ok = use_code(*c, account, "reset", code, now);
    if (ok) forgive(*c, keys);
    tx.commit();
    if (!ok) throw bad_request(kWrongCode);
  }
  const std::string hash = hash_or_fail(password);
  const auto now = clock_.now_ms();
  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  if (!queries::lock_account(*c, account->id, RowLock::update)) throw bad_request(kWrongCode);
  queries::set_password(*c, account->id, hash);
  queries::mark_verified(*c, account->id);
  // A new password ends every earlier sign-in.
  queries::delete_sessions_of(*c, account->id);
  Json answer = start_session(*c, *account, device, now);
  tx.commit();
  return answer;
}

Json AccountsApi::logout(const SessionRow& session) {
  auto c = db_.acquire();
  queries::delete_session(*c, session.id);
  return empty_answer();
}

Json AccountsApi::delete_account(const Json& body, const SessionRow& session,
                                 const std::string& client) {
  const std::string password = text_field(body, "password");
  std::optional<AccountRow> account;
  {
    auto c = db_.acquire();
    account = queries::account_by_id(*c, session.account_id);
  }
  if (!account) throw unauthorized("Your account no longer exists. Sign in again.");
  const auto keys = login_keys(account->email, client);
  count_guess(db_, keys, clock_.now_ms());
  if (password.size() > 1024 || !password_matches(account->password_hash, password)) {
    throw ApiError(403, "The password is wrong.");
  }
  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  if (!queries::lock_account(*c, account->id, RowLock::update)) {
    throw unauthorized("Your account no longer exists. Sign in again.");
  }
  queries::delete_account(*c, account->id);
  forgive(*c, keys);
  tx.commit();
  return empty_answer();
}

std::optional<SessionRow> AccountsApi::authenticate(std::string_view token) {
  if (token.empty() || token.size() > 128) return std::nullopt;
  const std::string hash = token_hash(token);
  auto c = db_.acquire();
  auto session = queries::session_by_token_hash(*c, hash);
  if (!session) return std::nullopt;
  const auto now = clock_.now_ms();
  if (now - session->last_used_at > kSessionIdleLimitMs) {
    queries::delete_session(*c, session->id);
    return std::nullopt;
  }
  if (now - session->last_used_at > kTouchEveryMs) {
    Transaction tx(*c, TxMode::write);
    queries::touch_session(*c, session->id, now);
    tx.commit();
  }
  return session;
}

}  // namespace dayfold

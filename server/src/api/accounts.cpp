// Account calls on top of the queries, the throttle and the mail queue.
#include "api/accounts.h"

#include "api/client_address.h"
#include "api/credentials.h"
#include "api/errors.h"
#include "api/session_check.h"
#include "api/throttle.h"
#include "log_line.h"
#include "mail/message.h"

namespace dayfold {
namespace {

constexpr const char* kWrongLogin = "The email or password is wrong.";
constexpr const char* kWrongCode =
    "That code is not valid. Check the latest email, or ask for a new code.";
constexpr const char* kAccountGone = "Your account no longer exists. Sign in again.";
// To a code step of an address confirmed meanwhile (on another device, or by a reset): a 409,
// on which the page turns to Sign in. "register" tells as much, so nothing new is revealed.
constexpr const char* kAlreadyConfirmed = "This address is already confirmed. Sign in.";
constexpr std::int64_t kTouchEveryMs = 60 * 60 * 1000;

std::string hash_or_fail(std::string_view password) {
  try {
    return hash_password(password);
  } catch (const std::exception&) {
    throw ApiError(503, to_string(ServerError::crypto));
  }
}

// Counts one guess in its own transaction, so the count stays even when the guess fails.
void count_guess(Database& db, const GuessKeys& keys, std::int64_t now) {
  auto c = db.acquire();
  Transaction tx(*c, TxMode::write);
  count_attempt(*c, keys, now);
  tx.commit();
}

ApiError registered_already() {
  return ApiError(409, "An account with this email already exists. Sign in instead.");
}

const char* purpose_name(bool reset) {
  return reset ? "reset" : "verify";
}

Json empty_answer() {
  return Json::object();
}

// The live registration whose code is `code`, if any.
const RegistrationRow* matching_registration(const std::vector<RegistrationRow>& rows,
                                             const std::string& code, std::int64_t now) {
  for (const auto& row : rows) {
    if (row.expires_at > now && row.tries < kCodeTries && code_matches(row.code_hash, code))
      return &row;
  }
  return nullptr;
}

// Whether `code` is the account's live reset code `stored`.
bool reset_code_valid(const std::optional<CodeRow>& stored, const std::string& code,
                      std::int64_t now) {
  return stored && stored->expires_at > now && stored->tries < kCodeTries &&
         code_matches(stored->code_hash, code);
}

}  // namespace

std::optional<std::string> AccountsApi::issue_code(
    Connection& c, const std::string& client, const std::string& email,
    const std::optional<AccountRow>& account, Purpose purpose,
    const std::optional<queries::NewRegistration>& registration, std::int64_t now,
    std::int64_t& wait_ms) {
  const bool reset = purpose == Purpose::reset;
  if (!mail_allowed(c, client, email, purpose_name(reset), now, wait_ms)) return std::nullopt;
  if (!account || (!reset && account->verified)) return std::nullopt;
  std::string code = new_code();
  const std::int64_t expires_at = now + kCodeLifetimeMs;
  if (reset) {
    queries::put_code(c, account->id, "reset", code_hash(code), expires_at);
    return code;
  }
  const auto pending = queries::registrations_of(c, account->id);
  if (registration || pending.empty()) {
    queries::add_registration(
        c, account->id,
        registration.value_or(queries::NewRegistration{account->name, account->password_hash}),
        code_hash(code), expires_at);
  } else {
    // Asked again for a code: the newest registration gets a fresh one.
    queries::renew_registration_code(c, pending.back().id, code_hash(code), expires_at);
  }
  return code;
}

void AccountsApi::mail_code(const std::string& email, Purpose purpose,
                            const std::optional<std::string>& code) {
  if (!code) return;
  Mail mail = code_mail(email, purpose_name(purpose == Purpose::reset), *code);
  mail.valid_for_ms = kCodeLifetimeMs;
  if (!mail_.send(std::move(mail))) log_line("mail: the queue is full; a code was not sent");
}

Json AccountsApi::start_session(Connection& c, const AccountRow& account, const std::string& device,
                                const std::string& shown_key, std::int64_t now) {
  const std::string token = new_token();
  queries::insert_session(c, account.id, token_hash(token), device, now);
  // The device keeps the key it showed while that is still the account's (a reset, or other
  // devices pushing it out, may have ended it meanwhile); otherwise it gets a new one. A key,
  // like a token, is 256 random bits kept only as its SHA-256.
  std::string device_key = shown_key;
  const auto kept = shown_key.empty()
                        ? std::nullopt
                        : queries::device_key_id(c, account.id, token_hash(shown_key));
  if (kept) {
    queries::touch_device_key(c, *kept, now);
  } else {
    device_key = new_token();
    queries::insert_device_key(c, account.id, token_hash(device_key), now, kDeviceKeysPerAccount);
  }
  Json answer;
  answer["token"] = token;
  answer["user"] = Json{{"email", account.email}, {"name", account.name}};
  answer["deviceKey"] = device_key;
  return answer;
}

Json AccountsApi::register_account(const Json& body, const std::string& client) {
  const std::string name = name_field(body);
  const std::string email = email_field(body);
  const std::string password = new_password_field(body);
  {
    // Every refusal that needs no password comes before the hash: a client that must wait
    // for codes (what a flood meets; remembered a few seconds, so that it costs no database
    // call either), an address that has an account.
    const auto now = clock_.now_ms();
    const std::string key = throttle_client_key(client);
    if (const auto wait = waiting_clients_.wait_ms(key, now)) throw too_many_codes(*wait);
    auto c = db_.acquire();
    if (const auto wait = mail_wait_ms(*c, client, now)) {
      waiting_clients_.remember(key, now + wait, now);
      throw too_many_codes(wait);
    }
    const auto account = queries::account_by_email(*c, email);
    if (account && account->verified) throw registered_already();
  }
  const std::string hash = hash_or_fail(password);
  const auto now = clock_.now_ms();

  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    auto account = queries::account_by_email(*c, email, RowLock::update);
    if (account && account->verified) throw registered_already();
    const bool existing = account.has_value();
    if (!existing) {
      account =
          AccountRow{queries::insert_account(*c, email, name, hash, now), email, name, hash, false};
    }
    std::int64_t wait = 0;
    code = issue_code(*c, client, email, account, Purpose::verify,
                      queries::NewRegistration{name, hash}, now, wait);
    // Signing in to an unconfirmed account takes the password of its newest registration that
    // was mailed a code; that code, like every other, confirms only its own registration.
    if (existing && code) queries::update_unverified_account(*c, account->id, name, hash);
    tx.commit();
  }
  mail_code(email, Purpose::verify, code);
  return empty_answer();
}

Json AccountsApi::login(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string password = text_field(body, "password");
  const std::string device = device_field(body);
  std::string shown_key = device_key_field(body);

  // A valid device key of the address counts this guess against that key alone; without one
  // it counts against the address and the client. Counted in its own transaction, so that the
  // count stays even when the guess fails.
  std::optional<AccountRow> account;
  GuessKeys keys;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    account = queries::account_by_email(*c, email);
    const auto key_id = account && !shown_key.empty() && shown_key.size() <= 128
                            ? queries::device_key_id(*c, account->id, token_hash(shown_key))
                            : std::nullopt;
    if (!key_id) shown_key.clear();
    keys = key_id ? device_login_keys(*key_id) : login_keys(email, client);
    count_attempt(*c, keys, clock_.now_ms());
    tx.commit();
  }
  bool ok = false;
  if (account && password.size() <= kMaxPasswordBytes) {
    ok = password_matches(account->password_hash, password);
  } else {
    spend_password_check_time(password.substr(0, kMaxPasswordBytes));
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
      answer = start_session(*c, *current, device, shown_key, now);
    } else {
      // The code goes with the password just proven.
      std::int64_t wait = 0;
      code = issue_code(*c, client, email, current, Purpose::verify,
                        queries::NewRegistration{current->name, current->password_hash}, now, wait);
    }
    tx.commit();
  }
  mail_code(email, Purpose::verify, code);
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
  const auto account = queries::account_by_email(*c, email, RowLock::update);
  if (account && account->verified) {
    tx.commit();  // keep the counted try
    throw ApiError(409, kAlreadyConfirmed);
  }
  const auto pending =
      account ? queries::registrations_of(*c, account->id) : std::vector<RegistrationRow>();
  const RegistrationRow* confirmed = matching_registration(pending, code, now);
  if (!confirmed) {
    if (account) queries::count_registration_tries(*c, account->id);
    tx.commit();  // keep the counted try
    throw bad_request(kWrongCode);
  }
  AccountRow owner = *account;
  owner.name = confirmed->name;
  owner.password_hash = confirmed->password_hash;
  owner.verified = true;
  queries::confirm_account(*c, owner.id, owner.name, owner.password_hash);
  forgive(*c, keys);
  give_back_mail(*c, client);
  Json answer = start_session(*c, owner, device, "", now);
  tx.commit();
  waiting_clients_.forget(throttle_client_key(client));
  return answer;
}

Json AccountsApi::resend(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string purpose = text_field(body, "purpose");
  if (purpose != "verify" && purpose != "reset") {
    throw bad_request("The field \"purpose\" must be \"verify\" or \"reset\".");
  }
  const Purpose which = purpose == "reset" ? Purpose::reset : Purpose::verify;
  const auto now = clock_.now_ms();
  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    if (which == Purpose::verify && account && account->verified) {
      throw ApiError(409, kAlreadyConfirmed);
    }
    // The wait is per address whether or not it has an account, so answers reveal nothing.
    std::int64_t wait = 0;
    code = issue_code(*c, client, email, account, which, std::nullopt, now, wait);
    if (wait > 0) {
      // The client's ask was counted: it stays, so that resends count toward the client's
      // limit like any other call that mails a code.
      tx.commit();
      throw ApiError(429, "A code was sent less than a minute ago. " + try_again_in(wait),
                     retry_after_seconds(wait));
    }
    tx.commit();
  }
  mail_code(email, which, code);
  return empty_answer();
}

Json AccountsApi::forgot(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const auto now = clock_.now_ms();
  std::optional<std::string> code;
  {
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    // The same reads and writes happen for unknown addresses; only the mail differs, and it
    // goes out on the mail thread after the answer.
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    std::int64_t wait = 0;
    code = issue_code(*c, client, email, account, Purpose::reset, std::nullopt, now, wait);
    tx.commit();
  }
  mail_code(email, Purpose::reset, code);
  return empty_answer();
}

Json AccountsApi::reset(const Json& body, const std::string& client) {
  const std::string email = email_field(body);
  const std::string code = code_field(body);
  const std::string password = new_password_field(body);
  const std::string device = device_field(body);
  const auto keys = code_keys(email, client);

  {
    // The code is checked first, so that a wrong one costs no password hash; it is not used
    // up here but where the password is set, so that a reset that fails on the way (a stalled
    // database: 503) keeps its code for the retry.
    const auto now = clock_.now_ms();
    auto c = db_.acquire();
    Transaction tx(*c, TxMode::write);
    count_attempt(*c, keys, now);
    const auto account = queries::account_by_email(*c, email, RowLock::update);
    bool ok = false;
    if (account) {
      const auto stored = queries::code_for(*c, account->id, "reset");
      ok = reset_code_valid(stored, code, now);
      if (!ok && stored) queries::set_code_tries(*c, account->id, "reset", stored->tries + 1);
    }
    tx.commit();  // keep the counted try
    if (!ok) throw bad_request(kWrongCode);
  }
  const std::string hash = hash_or_fail(password);
  const auto now = clock_.now_ms();
  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  // Checked again: another reset may have used the code, or a new one replaced it, meanwhile.
  const auto account = queries::account_by_email(*c, email, RowLock::update);
  if (!account || !reset_code_valid(queries::code_for(*c, account->id, "reset"), code, now)) {
    throw bad_request(kWrongCode);
  }
  // The code proves the address: it is used up, the account is confirmed with the new
  // password, and every earlier sign-in, device key and pending registration ends.
  queries::delete_code(*c, account->id, "reset");
  queries::confirm_account(*c, account->id, account->name, hash);
  queries::delete_sessions_of(*c, account->id);
  queries::delete_device_keys_of(*c, account->id);
  forgive(*c, keys);
  give_back_mail(*c, client);
  Json answer = start_session(*c, *account, device, "", now);
  tx.commit();
  waiting_clients_.forget(throttle_client_key(client));
  return answer;
}

Json AccountsApi::logout(const SessionRow& session) {
  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  confirm_session(*c, session, RowLock::share);
  queries::delete_session(*c, session.id);
  tx.commit();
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
  if (!account) throw unauthorized(kAccountGone);
  const auto keys = deletion_keys(session.id, client);
  count_guess(db_, keys, clock_.now_ms());
  if (password.size() > kMaxPasswordBytes || !password_matches(account->password_hash, password)) {
    throw ApiError(403, "The password is wrong.");
  }
  auto c = db_.acquire();
  Transaction tx(*c, TxMode::write);
  confirm_session(*c, session, RowLock::update);
  queries::delete_account(*c, account->id);
  forgive(*c, keys);
  tx.commit();
  return empty_answer();
}

std::optional<SessionRow> AccountsApi::authenticate(std::string_view token) {
  if (token.empty() || token.size() > 128) return std::nullopt;
  const std::string hash = token_hash(token);
  const auto now = clock_.now_ms();
  auto c = db_.acquire();
  auto session = queries::session_by_token_hash(*c, hash);
  if (!session) return std::nullopt;
  if (now - session->last_used_at > kSessionIdleLimitMs) {
    Transaction tx(*c, TxMode::write);
    queries::delete_session(*c, session->id);
    tx.commit();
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

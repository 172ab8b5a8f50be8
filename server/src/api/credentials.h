// Secrets of the account API: Argon2id password hashes, sign-in tokens and emailed codes.
// Only hashes are stored: a token is 256 random bits kept as its SHA-256, a code is kept as
// a keyed BLAKE2b hash with a random salt of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dayfold {

// Argon2id cost of password hashes: 19 MiB and two passes, the least that is still safe.
constexpr unsigned long long kPasswordOpsLimit = 2;
constexpr size_t kPasswordMemLimit = 19 * 1024 * 1024;

// Must run once before any other call here (App does). Throws std::runtime_error on failure.
void init_credentials();

// Throws std::runtime_error when the hash cannot be computed (out of memory).
std::string hash_password(std::string_view password);
bool password_matches(const std::string& hash, std::string_view password);
// How many Argon2id hashes (new or checked) this process has computed so far.
std::uint64_t password_hashes_computed();
// Spends the time of one check against a throwaway hash, so that an unknown address takes
// as long as a known one.
void spend_password_check_time(std::string_view password);

// A new sign-in token: 32 random bytes, base64url without padding (43 characters).
std::string new_token();
// The hash under which a token is stored and looked up (64 hex digits).
std::string token_hash(std::string_view token);

// Six random decimal digits, leading zeros kept.
std::string new_code();
// "salt:hash" in hex; compare with code_matches.
std::string code_hash(std::string_view code);
bool code_matches(const std::string& stored, std::string_view code);

}  // namespace dayfold

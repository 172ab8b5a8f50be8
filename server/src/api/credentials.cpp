// Password hashing, tokens and codes on libsodium.
#include "api/credentials.h"

#include <sodium.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace dayfold {
namespace {

// Counts every Argon2id computation, new hashes and checks alike, for password_hashes_computed; it
// is atomic because calls may run on several threads.
std::atomic<std::uint64_t> hashes_computed{0};

// sodium_bin2hex writes 2n digits plus a closing NUL, hence n*2+1; pop_back drops that NUL, so 32
// bytes give exactly 64 hex digits.
std::string to_hex(const unsigned char* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// BLAKE2b with the salt as its key, 32 bytes out, so the result is always 64 hex digits.
std::string keyed_hash(std::string_view code, const unsigned char* salt, size_t salt_len) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(code.data()),
                     code.size(), salt, salt_len);
  return to_hex(out, sizeof out);
}

}  // namespace

void init_credentials() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string hash_password(std::string_view password) {
  // Counted before hashing, so a hash that fails for lack of memory still counts.
  ++hashes_computed;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOpsLimit,
                            kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("out of memory while hashing a password");
  }
  return out;
}

bool password_matches(const std::string& hash, std::string_view password) {
  ++hashes_computed;
  // Any nonzero result, a wrong password or a hash string libsodium cannot read, gives false.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void spend_password_check_time(std::string_view password) {
  // Built once, on the first call, from a random token; that first call therefore adds two to the
  // hash count, later calls one.
  static const std::string throwaway = hash_password(new_token());
  (void)password_matches(throwaway, password);
}

std::uint64_t password_hashes_computed() {
  return hashes_computed.load();
}

std::string new_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes the NUL terminator: 44 bytes for 32 bytes unpadded, and the resize
  // below keeps the 43 characters before it.
  std::string out(sodium_base64_encoded_len(sizeof bytes, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, sizeof bytes, variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string token_hash(std::string_view token) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return to_hex(out, sizeof out);
}

// randombytes_uniform gives 0 to 999999 without modulo bias; 4217 becomes "4217", padded with two
// zeros to "004217".
std::string new_code() {
  const auto n = randombytes_uniform(1000000);
  std::string digits = std::to_string(n);
  return std::string(6 - digits.size(), '0') + digits;
}

std::string code_hash(std::string_view code) {
  unsigned char salt[crypto_generichash_KEYBYTES];
  // A fresh salt on each call, so two hashes of the same code differ and only code_matches can
  // compare them.
  randombytes_buf(salt, sizeof salt);
  return to_hex(salt, sizeof salt) + ":" + keyed_hash(code, salt, sizeof salt);
}

bool code_matches(const std::string& stored, std::string_view code) {
  const auto colon = stored.find(':');
  if (colon == std::string::npos) return false;
  std::vector<unsigned char> salt(colon / 2);
  size_t salt_len = 0;
  // A salt prefix that does not decode completely as hex gives false rather than a check with a
  // partial salt.
  if (sodium_hex2bin(salt.data(), salt.size(), stored.data(), colon, nullptr, &salt_len, nullptr) !=
      0) {
    return false;
  }
  const std::string expected = stored.substr(colon + 1);
  const std::string actual = keyed_hash(code, salt.data(), salt_len);
  // Sizes are checked first because sodium_memcmp compares a fixed length in constant time.
  return expected.size() == actual.size() &&
         sodium_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

}  // namespace dayfold

// minisign verification. Only the public half of the format is here: this program verifies,
// it never signs. The message is hashed once for the prehashed algorithm; the legacy one
// verifies the bytes directly, as minisign does.
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dayfold::update {
namespace {

// The untrusted prefix has no trailing space and the trusted one has one; both are matched as line
// prefixes.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static runs sodium_init once, with thread-safe initialisation, and caches
  // whether it succeeded.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits into lines, dropping a trailing "\r" from each (files written on Windows).
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty text gives no lines, and a final newline adds no empty line. Example: "a\nb\n" gives
  // ["a", "b"], and "a\n\nb" gives ["a", "", "b"].
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  char out[17];
  for (int i = 0; i < 8; ++i) {
    // Bytes are printed from last to first, so the id reads as a little-endian number. snprintf's
    // terminating NUL needs the 17th byte.
    std::snprintf(out + 2 * i, 3, "%02X", key_id[static_cast<size_t>(7 - i)]);
  }
  // minisign prints the id as a number, without leading zeros.
  std::string text(out, 16);
  // When no digit is non-zero, the min keeps the last digit, so the text is never empty.
  const size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  return text.substr(first);
}

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return Error{"the cryptography library could not start"};
  text = trim(text);
  // Every four Base64 characters give at most three bytes, plus spare room. With no ignore set,
  // inner white space fails. Requiring `end` to reach the end rejects trailing junk. Example:
  // "QUJD" gives "ABC".
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error{"not valid Base64 text"};
  }
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  std::string_view key_line;
  // The key line is the first non-blank line that is not an untrusted comment.
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    if (line.empty() || line.substr(0, kUntrusted.size()) == kUntrusted) continue;
    key_line = line;
    break;
  }
  auto raw = decode_base64(key_line);
  if (!raw) return Error{"the public key is not valid Base64 text"};
  const std::string& k = raw.value();
  // 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key make 42 bytes. Only "Ed" is
  // accepted for keys.
  if (k.size() != 2 + 8 + 32) return Error{"the public key has the wrong length"};
  if (k.compare(0, 2, "Ed") != 0) return Error{"the public key is not an Ed25519 minisign key"};
  PublicKey key;
  std::copy(k.begin() + 2, k.begin() + 10, key.key_id.begin());
  std::copy(k.begin() + 10, k.end(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_file) {
  // This decodes twice: first this Base64 into the file's text, then the key line inside it.
  auto file = decode_base64(base64_file);
  if (!file) return Error{"the public key is not valid Base64 text"};
  return parse_public_key_file(file.value());
}

Result<Signature> parse_signature(std::string_view signature_file) {
  if (!sodium_ready()) return Error{"the cryptography library could not start"};
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return Error{"the signature is not a minisign signature file"};
  }
  auto sig = decode_base64(lines[1]);
  // 2 algorithm bytes, an 8-byte key id and a 64-byte signature make 74 bytes.
  if (!sig || sig.value().size() != 2 + 8 + crypto_sign_BYTES) {
    return Error{"the signature line is malformed"};
  }
  const std::string& s = sig.value();
  Signature out;
  // "ED" means prehashed and "Ed" means legacy; any other algorithm is refused.
  out.prehashed = s.compare(0, 2, "ED") == 0;
  if (!out.prehashed && s.compare(0, 2, "Ed") != 0) {
    return Error{"the signature uses an unsupported algorithm"};
  }
  auto global = decode_base64(lines[3]);
  if (!global || global.value().size() != crypto_sign_BYTES) {
    return Error{"the trusted comment's signature is malformed"};
  }
  std::copy(s.begin() + 2, s.begin() + 10, out.key_id.begin());
  std::copy(s.begin() + 10, s.end(), out.signature.begin());
  // The trusted comment is kept exactly as it follows the prefix, apart from the dropped "\r",
  // because the global signature covers those exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global.value().begin(), global.value().end(), out.comment_signature.begin());
  return out;
}

MessageHash::MessageHash() {
  // The opaque buffer must hold libsodium's hash state and meet its alignment, which the 64-byte
  // alignas on state_ provides.
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
  static_assert(alignof(crypto_generichash_state) <= 64);
  (void)sodium_ready();
  // No key and a 64-byte output give BLAKE2b-512, the size that final() returns.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void MessageHash::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            piece.data(), piece.size());
}

std::array<std::uint8_t, 64> MessageHash::final() {
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(),
                           hash.size());
  return hash;
}

namespace {

// The checks in minisign's order once the signed bytes are known: key id, the signature over
// `signed_bytes` (the message, or its hash), then the trusted comment.
Result<std::string> check(const PublicKey& key, const Signature& sig,
                          std::span<const std::uint8_t> signed_bytes) {
  if (!sodium_ready()) return Error{"the cryptography library could not start"};
  // The key id is checked first, so a signature from another key gets an error naming both ids
  // instead of a bare mismatch.
  if (sig.key_id != key.key_id) {
    return Error{"the signature's key id " + key_id_text(sig.key_id) + " is not the public key's " +
                 key_id_text(key.key_id)};
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0) {
    return Error{"the signature does not match the package"};
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes.
  std::string comment_signed(sig.signature.begin(), sig.signature.end());
  comment_signed += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.comment_signature.data(), bytes(comment_signed),
                                  comment_signed.size(), key.key.data()) != 0) {
    return Error{"the trusted comment's signature does not match"};
  }
  // The trusted comment is returned only after both signatures have passed.
  return sig.trusted_comment;
}

}  // namespace

Result<std::string> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message) {
  // A legacy signature covers the raw message bytes.
  if (!signature.prehashed) return check(key, signature, message);
  // On an id mismatch, check fails at once with both ids named, so a large message is not hashed
  // for nothing.
  if (signature.key_id != key.key_id) return check(key, signature, message);  // names the id
  MessageHash hash;
  hash.update(message);
  return verify_hash(key, signature, hash.final());
}

Result<std::string> verify_hash(const PublicKey& key, const Signature& signature,
                                const std::array<std::uint8_t, 64>& message_hash) {
  // A legacy signature cannot be checked against a hash, so it is reported as not matching.
  if (!signature.prehashed) return Error{"the signature does not match the package"};
  return check(key, signature, message_hash);
}

Result<std::string> verify(const PublicKey& key, std::string_view signature_file,
                           std::span<const std::uint8_t> message) {
  auto signature = parse_signature(signature_file);
  if (!signature) return signature.error();
  return verify(key, signature.value(), message);
}

Result<std::string> verify_base64(const PublicKey& key, std::string_view signature_base64,
                                  std::span<const std::uint8_t> message) {
  // The feed carries the whole signature file as Base64, so it is decoded before being parsed.
  auto file = decode_base64(signature_base64);
  if (!file) return Error{"the signature is not valid Base64 text"};
  return verify(key, file.value(), message);
}

}  // namespace dayfold::update

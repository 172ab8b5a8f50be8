// minisign signatures checked with libsodium: Ed25519 over the package (legacy "Ed") or over
// its BLAKE2b-512 hash (prehashed "ED"), plus the global signature over the trusted comment.
// The checks run in minisign's own order (key id, signature, trusted comment) and every
// failure is returned, never reported by ending the program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace dayfold::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: 16 upper-case hex digits, little-endian.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Reads a minisign public-key file's text (an optional "untrusted comment:" line, then the
// Base64 key line), or the key line alone.
Result<PublicKey> parse_public_key_file(std::string_view text);

// Reads the form the configuration carries: the Base64 text of a whole public-key file.
Result<PublicKey> parse_public_key_base64(std::string_view base64_file);

// A parsed signature file; nothing in it is trusted until one of the verify calls passed.
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the message
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

// Reads the text of a minisign signature file.
Result<Signature> parse_signature(std::string_view signature_file);

// The message hash of the prehashed algorithm, fed piece by piece (for example while a
// download arrives), so verifying adds no second pass over a large package.
class MessageHash {
 public:
  MessageHash();
  void update(std::span<const std::uint8_t> piece);
  std::array<std::uint8_t, 64> final();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};  // crypto_generichash_state, opaque
};

// Checks a parsed signature over `message`; answers the signed trusted comment.
Result<std::string> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message);

// The same for a prehashed signature, given the message's hash from MessageHash.
Result<std::string> verify_hash(const PublicKey& key, const Signature& signature,
                                const std::array<std::uint8_t, 64>& message_hash);

// Checks `signature_file` (the text of a minisign signature file) over `message`; answers
// the signed trusted comment.
Result<std::string> verify(const PublicKey& key, std::string_view signature_file,
                           std::span<const std::uint8_t> message);

// The same with the signature file given as Base64 text, as the release feed carries it.
Result<std::string> verify_base64(const PublicKey& key, std::string_view signature_base64,
                                  std::span<const std::uint8_t> message);

// Base64 (standard alphabet, padded) to bytes; surrounding white space is ignored.
Result<std::string> decode_base64(std::string_view text);

}  // namespace dayfold::update

// minisign verification against signatures made by the real `minisign` program with keys
// each test makes: both algorithms accepted, every altered part refused, in minisign's order.
#include "core/update/minisign.hpp"

#include <gtest/gtest.h>

#include "core/update/updater.hpp"
#include "test_support.hpp"
#include "update_settings.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

// Fixture: makes two key pairs with the real minisign, "release" and "other", writes the package
// to package.zip and parses release's public key file; tests sign that file and verify against
// public_key_.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_minisign_key(dir_, "release");
    other_ = make_minisign_key(dir_, "other");
    // A short header followed by 4096 filler bytes; the one fact that matters is that byte 100,
    // which a case flips, lies inside the package.
    package_ = "PK\x03\x04 an update package " + std::string(4096, 'x');
    write_file(dir_ / "package.zip", package_);
    auto parsed = parse_public_key_file(key_.public_text());
    // ASSERT in SetUp stops the test when minisign's own key file does not parse.
    ASSERT_TRUE(parsed) << parsed.error().message;
    public_key_ = parsed.value();
  }

  std::string sign(const MinisignKey& key, const std::string& comment, bool legacy) {
    // legacy adds minisign's -l flag; otherwise the prehashed form is made, written beside
    // package.zip under its own suffix.
    return minisign_sign(key, dir_ / "package.zip", comment, legacy);
  }
  Result<std::string> check(std::string_view signature, std::string_view package) {
    auto bytes = bytes_of(package);
    // On success the result holds the trusted comment, which the acceptance test compares exactly.
    return verify(public_key_, signature, bytes);
  }

  ScratchDir dir_;
  MinisignKey key_, other_;
  std::string package_;
  PublicKey public_key_;
};

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // at() throws when the file has fewer than index + 1 lines.
  lines.at(index) = line;
  std::string out;
  // Every output line ends in a newline, even when the input's last line did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, size_t index) {
  std::stringstream in(file);
  std::string l;
  // Reads index + 1 lines and keeps the last one read.
  for (size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

// Decodes a Base64 line, lets `change` alter the bytes, encodes it again.
template <class F>
std::string altered(const std::string& base64_line, F change) {
  // The whole decoded line is passed to change, so byte offsets in the cases count from the start
  // of the decoded signature line.
  auto raw = decode_base64(base64_line);
  EXPECT_TRUE(raw);
  std::string bytes = raw.value();
  change(bytes);
  return base64(bytes);
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesWithTheirTrustedComment) {
  // Both forms must verify and give back the trusted comment exactly, tabs included.
  for (bool legacy : {false, true}) {
    std::string comment = "timestamp:1\tfile:package.zip\tversion:1.2.0";
    auto result = check(sign(key_, comment, legacy), package_);
    ASSERT_TRUE(result) << (legacy ? "legacy: " : "prehashed: ") << result.error().message;
    EXPECT_EQ(result.value(), comment);
  }
}

TEST_F(Minisign, AcceptsTheConfigurationsBase64FormOfKeyAndSignature) {
  // The configuration holds the whole key file and the whole signature file encoded in Base64 once
  // more; the _base64 functions remove that layer before parsing.
  auto key = parse_public_key_base64(base64(key_.public_text()));
  ASSERT_TRUE(key) << key.error().message;
  auto bytes = bytes_of(package_);
  auto result = verify_base64(key.value(), base64(sign(key_, "version:1.2.0", false)), bytes);
  EXPECT_TRUE(result) << result.error().message;
}

TEST_F(Minisign, RefusesEveryAlteredPartInMinisignsOrder) {
  for (bool legacy : {false, true}) {
    // Both signatures carry the same trusted comment, so the key is the only difference between
    // good and by_other.
    const std::string good = sign(key_, "timestamp:1\tversion:1.2.0", legacy);
    const std::string by_other = sign(other_, "timestamp:1\tversion:1.2.0", legacy);
    const std::string sig_line = line_of(good, 1);

    std::string flipped_package = package_;
    // Flips the lowest bit of package byte 100.
    flipped_package[100] ^= 0x01;

    // Each case changes one part, so the word its refusal must contain shows which check caught
    // it.
    const struct {
      std::string name;
      std::string signature;
      std::string package;
      std::string error;  // a word the refusal names
    } cases[] = {
        {"signed by another key", by_other, package_, "key id"},
        {"another key's signature under this key's id",
         with_line(by_other, 1,
                   altered(line_of(by_other, 1),
                           [&](std::string& b) {
                             // Copies the 8 bytes at offset 2 from the good line into other's
                             // line; these include byte 5, which the "another key id" case flips
                             // to get a key id refusal. The key id check therefore passes and only
                             // the signature check can fail.
                             b.replace(2, 8, decode_base64(sig_line).value().substr(2, 8));
                           })),
         package_, "does not match the package"},
        {"another key id",
         with_line(good, 1, altered(sig_line, [](std::string& b) { b[5] ^= 0x10; })), package_,
         "key id"},
        {"a flipped byte in the package", good, flipped_package, "does not match the package"},
        {"a flipped byte in the signature",
         with_line(good, 1, altered(sig_line, [](std::string& b) { b[40] ^= 0x01; })), package_,
         "does not match the package"},
        {"a flipped byte in the trusted comment",
         with_line(good, 2, "trusted comment: timestamp:1\tversion:1.3.0"), package_,
         "trusted comment"},
        {"a flipped byte in the comment's signature",
         with_line(good, 3, altered(line_of(good, 3), [](std::string& b) { b[0] ^= 0x01; })),
         package_, "trusted comment"},
        {"an unknown algorithm",
         with_line(good, 1, altered(sig_line, [](std::string& b) { b[1] = 'X'; })), package_,
         "algorithm"},
        {"no trusted comment line", with_line(good, 2, "comment: version:1.2.0"), package_,
         "not a minisign signature"},
        {"a truncated signature line", with_line(good, 1, sig_line.substr(0, 40)), package_,
         "malformed"},
        {"not a signature", "hello", package_, "not a minisign signature"},
    };
    for (const auto& c : cases) {
      auto result = check(c.signature, c.package);
      // ASSERT stops at the first case that is accepted, naming it and whether it was legacy.
      ASSERT_FALSE(result) << c.name << (legacy ? " (legacy)" : "");
      EXPECT_NE(result.error().message.find(c.error), std::string::npos)
          << c.name << ": " << result.error().message;
    }
  }
}

TEST_F(Minisign, APackageSignedForAnotherVersionIsRefusedForTheFeedsVersion) {
  auto bytes = bytes_of(package_);
  UpdateOffer offer{"1.2.0", "https://e.test/p", base64(sign(key_, "version:1.3.0", false))};
  // The signature itself is valid for these bytes, yet the feed offers 1.2.0 while the trusted
  // comment says version:1.3.0, so the refusal must name 1.3.0.
  auto refused = verify_package(public_key_, offer, bytes);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("1.3.0"), std::string::npos);
  // A legacy signature whose comment has version:1.2.0 among other tab-separated fields matches
  // the offer and is accepted.
  offer.signature = base64(sign(key_, "timestamp:1\tfile:package.zip\tversion:1.2.0", true));
  EXPECT_TRUE(verify_package(public_key_, offer, bytes));
}

TEST(MinisignKeys, ReadsKeyFilesAndTheirIds) {
  auto key = parse_public_key_base64(kBuiltInPublicKey);
  ASSERT_TRUE(key) << key.error().message;
  // The printed id of the built-in key is 16 characters long.
  EXPECT_EQ(key_id_text(key.value().key_id).size(), 16u);
  // The empty string, text that is not Base64, and valid Base64 that is not a key file are all
  // refused.
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"}) {
    EXPECT_FALSE(parse_public_key_base64(bad)) << bad;
  }
  // A secret-key line or a signature line is not a public key.
  EXPECT_FALSE(parse_public_key_file("untrusted comment: x\nRUSeLvcdFAWQmZEt2mityy46yshP8Rtiv"));
}

TEST(MinisignKeys, PrintsKeyIdsAsMinisignDoes) {
  ScratchDir dir;
  MinisignKey made = make_minisign_key(dir, "k");
  std::string text = made.public_text();
  auto key = parse_public_key_file(text);
  ASSERT_TRUE(key);
  std::string first_line = text.substr(0, text.find('\n'));
  // The first line of minisign's own public key file must equal this text, so key_id_text prints
  // ids in the same form minisign uses.
  EXPECT_EQ(first_line,
            "untrusted comment: minisign public key " + key_id_text(key.value().key_id));
}

}  // namespace
}  // namespace dayfold::update

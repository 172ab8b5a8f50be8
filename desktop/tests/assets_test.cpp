// The embedded asset table against the front-end folder it was built from: every file
// present and byte-exact after decompression, every script hash matching its file.
#include "core/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace dayfold {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which
// then fails the byte comparison instead of throwing.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Walks the folder named by DAYFOLD_WEB_DIR as it is when the test runs, so a file added to it
// without rebuilding the table fails here.
TEST(EmbeddedAssets, HoldEveryFileOfTheFrontEndFolderByteForByte) {
  const AssetTable table = embedded_assets();
  const fs::path web = DAYFOLD_WEB_DIR;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys are the path relative to the folder with forward slashes and a leading "/", so
    // js/app.js inside the folder is looked up as "/js/app.js" on every platform.
    const std::string path = "/" + fs::relative(entry.path(), web).generic_string();
    const Asset* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path << " is not embedded (rebuild after adding files)";
    auto plain = decompress(asset->data);
    ASSERT_TRUE(plain.ok()) << path << ": " << plain.error().message;
    EXPECT_TRUE(plain.value() == read_file(entry.path())) << path << " differs";
  }
  // Comparing the count catches entries for files that no longer exist, which the per-file loop
  // alone would miss.
  EXPECT_EQ(table.entries.size(), files);
  // Entries must be in ascending path order as compared by string less-than.
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
}

// Only .js files are hashed, each into the quoted form 'sha256-<base64>'.
TEST(EmbeddedAssets, KeepTheSortedSha256OfEveryScript) {
  // sodium_init answers negative only on failure, and it must succeed before crypto_hash_sha256 is
  // used.
  ASSERT_GE(sodium_init(), 0);
  const fs::path web = DAYFOLD_WEB_DIR;
  std::vector<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const auto bytes = read_file(entry.path());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    // Base64 of the 32-byte digest is 44 characters plus the terminating NUL, which fits in 64
    // bytes.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back("'sha256-" + std::string(b64) + "'");
  }
  // The table's list is compared index by index, so the expected list is sorted with the same
  // default string order.
  std::sort(expected.begin(), expected.end());
  const AssetTable table = embedded_assets();
  ASSERT_EQ(table.script_hashes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.script_hashes[i], expected[i]);
    // 53 is 8 characters for "'sha256-", 44 base64 characters and 1 closing quote.
    EXPECT_EQ(table.script_hashes[i].size(), 53u);
  }
}

// find matches stored keys exactly: no empty key, no folder such as "/" or "/js", no key without
// its leading slash and no ".." folding.
TEST(EmbeddedAssets, AnswerNothingForPathsOutsideTheTable) {
  const AssetTable table = embedded_assets();
  for (const char* path : {"", "/", "/nope.html", "index.html", "/../index.html", "/js"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

// Input that is not a valid Brotli stream must give an error result rather than an empty or
// partial output.
TEST(EmbeddedAssets, RejectDamagedBrotliData) {
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(decompress(garbage).ok());
}

// The extension decides first; the content is looked at only when the name gives no type, as for
// "/icons/unnamed" with PNG signature bytes, and anything else falls back to
// application/octet-stream.
TEST(ContentTypes, FollowTheFileNameAndThenItsContent) {
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  struct Case {
    const char* path;
    const std::vector<std::uint8_t>* content;
    std::string_view type;
  } cases[] = {
      {"/index.html", &none, "text/html; charset=utf-8"},
      {"/app.css", &none, "text/css; charset=utf-8"},
      {"/js/app.js", &none, "text/javascript; charset=utf-8"},
      {"/manifest.webmanifest", &none, "application/manifest+json"},
      {"/version.json", &none, "application/json"},
      {"/icons/icon.svg", &none, "image/svg+xml"},
      {"/icons/icon-192.png", &none, "image/png"},
      {"/robots.txt", &none, "text/plain; charset=utf-8"},
      {"/sitemap.xml", &none, "application/xml"},
      {"/icons/unnamed", &png, "image/png"},
      {"/unknown", &none, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, *c.content), c.type) << c.path;
}

}  // namespace
}  // namespace dayfold

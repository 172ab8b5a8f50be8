// The ZIP reader on archives made by the real `zip` program, and on damaged copies of them.
#include "core/update/zip.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

// A view of the string's bytes, without copying; it is valid only while `s` lives and is
// unchanged.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Zip, ListsAndExtractsStoredAndDeflatedEntries) {
  ScratchDir dir;
  std::string text(20000, 'a');
  // Every seventh character is changed so that the text is neither all one letter nor trivially
  // packed.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  // Both packing methods: deflated (method 8) and stored (method 0). The entries come back in the
  // order given, and each one extracts to its original bytes, including an empty entry.
  for (bool stored : {false, true}) {
    std::string archive =
        make_zip(dir, {{"dayfold", text}, {"docs/readme.txt", "hello"}, {"empty", ""}}, stored);
    auto entries = list_zip(span_of(archive));
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries.value().size(), 3u);
    EXPECT_EQ(entries.value()[0].name, "dayfold");
    EXPECT_EQ(entries.value()[0].method, stored ? 0 : 8);
    EXPECT_EQ(entries.value()[1].name, "docs/readme.txt");
    const std::string expected[] = {text, "hello", ""};
    for (size_t i = 0; i < 3; ++i) {
      auto data = extract_zip_entry(span_of(archive), entries.value()[i]);
      ASSERT_TRUE(data) << data.error().message;
      EXPECT_EQ(std::string(data.value().begin(), data.value().end()), expected[i]);
    }
  }
}

TEST(Zip, RefusesDamagedArchives) {
  ScratchDir dir;
  const std::string good = make_zip(dir, {{"dayfold", std::string(5000, 'z') + "end"}});
  auto entries = list_zip(span_of(good));
  ASSERT_TRUE(entries);
  const ZipEntry entry = entries.value()[0];
  size_t data_at = 30 + entry.name.size();  // the first entry's data, no extra field (-X)

  // Archives whose directory cannot be read.
  const struct {
    std::string name;
    std::string archive;
  } unreadable[] = {
      {"empty", ""},
      {"not a ZIP", "MZ this is a program"},
      {"truncated at the end", good.substr(0, good.size() - 10)},
      {"directory offset beyond the end",
       [&] {
         std::string s = good;
         // The archive is changed inside its end-of-central-directory record, near its end.
         s[s.size() - 6] = '\x7f';
         return s;
       }()},
  };
  for (const auto& c : unreadable) EXPECT_FALSE(list_zip(span_of(c.archive))) << c.name;

  // Entries whose data is wrong.
  std::string flipped = good;
  // A byte inside the packed data is changed, so extraction must fail, either while unpacking or
  // on the checksum.
  flipped[data_at + 5] ^= 0x55;
  EXPECT_FALSE(extract_zip_entry(span_of(flipped), entry)) << "a flipped byte of packed data";
  ZipEntry bad_crc = entry;
  bad_crc.crc32 ^= 1;
  EXPECT_FALSE(extract_zip_entry(span_of(good), bad_crc)) << "a wrong checksum";
  ZipEntry too_big = entry;
  // A size of 2 GiB is above the reader's own limit, so the entry is refused before any unpacking.
  too_big.size = 1u << 31;
  EXPECT_FALSE(extract_zip_entry(span_of(good), too_big)) << "beyond the size limit";
  ZipEntry outside = entry;
  // The whole archive's length cannot fit after the data's start, so the data would run past the
  // end.
  outside.compressed_size = static_cast<std::uint32_t>(good.size());
  EXPECT_FALSE(extract_zip_entry(span_of(good), outside)) << "data beyond the archive";
  ZipEntry bad_offset = entry;
  // No local header signature is at offset 7, so this offset is refused.
  bad_offset.local_header_offset = 7;
  EXPECT_FALSE(extract_zip_entry(span_of(good), bad_offset)) << "no local header there";
  // A limit of 100 bytes is below the entry's 5003-byte size, so the call fails with a "too large"
  // error.
  auto limited = extract_zip_entry(span_of(good), entry, 100);
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("too large"), std::string::npos);
}

TEST(Zip, RefusesEncryptedEntries) {
  ScratchDir dir;
  std::string archive = make_zip(dir, {{"dayfold", "x"}});
  // Set the "encrypted" flag in the central directory entry.
  size_t central = archive.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // Eight bytes past the central directory signature is the low byte of the general-purpose flags,
  // and bit 0 there marks an entry as encrypted.
  archive[central + 8] |= 1;
  auto entries = list_zip(span_of(archive));
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().message.find("encrypted"), std::string::npos);
}

}  // namespace
}  // namespace dayfold::update

// The bundle icons that the configuration names exist under desktop/ and are what their names
// say: PNGs of their pixel size ("@2x" twice it) with an alpha channel, a Windows icon with the
// six sizes of a program's icon group, and a macOS icon family up to 512 pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty vector, which the size checks
// then reject.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes as an unsigned big-endian number, for example 00 00 00 20 as 32; the caller
// must ensure at + 3 is inside the vector.
std::uint32_t big_endian(const std::vector<std::uint8_t>& b, size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Reads two bytes little-endian, for example 20 00 as 32; the bytes are promoted to int before the
// shift, so nothing is lost.
std::uint16_t little_endian16(const std::vector<std::uint8_t>& b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Icon names in the configuration are relative to the desktop folder given by DAYFOLD_DESKTOP_DIR.
fs::path bundle_path(std::string_view icon) {
  return fs::path(DAYFOLD_DESKTOP_DIR) / fs::path(std::string(icon));
}

TEST(BundleIcons, TheConfiguredFilesExistInTheirOrder) {
  const std::vector<std::string> expected = {"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"};
  // Compared as vectors, so both the set of files and their order must match.
  ASSERT_EQ(std::vector<std::string>(dayfold::config::kBundleIcons.begin(),
                                     dayfold::config::kBundleIcons.end()),
            expected);
  for (auto icon : dayfold::config::kBundleIcons) {
    EXPECT_TRUE(fs::is_regular_file(bundle_path(icon))) << icon << " (run scripts/make-icons)";
  }
}

TEST(BundleIcons, EachPngIsItsNamedSizeWithAlpha) {
  const std::regex name(R"(icons/(\d+)x(\d+)(@2x)?\.png)");
  int pngs = 0;
  for (auto icon : dayfold::config::kBundleIcons) {
    std::cmatch m;
    const std::string text(icon);
    if (!std::regex_match(text.c_str(), m, name)) continue;
    ++pngs;
    // For 128x128@2x the expected pixel size is 128 times 2, which is 256.
    const std::uint32_t scale = m[3].matched ? 2 : 1;
    const auto png = read_bytes(bundle_path(icon));
    // 33 bytes is the 8-byte signature plus a complete IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 of CRC, and it covers the reads at offsets 16 to 25.
    ASSERT_GE(png.size(), 33u) << icon;
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png.begin())) << icon;
    // After the 8-byte signature and the 4-byte chunk length, bytes 12 to 15 hold the first
    // chunk's type.
    ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR") << icon;
    EXPECT_EQ(big_endian(png, 16), std::stoul(m[1]) * scale) << icon << ": width";
    EXPECT_EQ(big_endian(png, 20), std::stoul(m[2]) * scale) << icon << ": height";
    EXPECT_EQ(png[24], 8) << icon << ": bits per channel";
    EXPECT_EQ(png[25], 6) << icon << ": colour type RGBA";
  }
  // Exactly three configured names must be PNGs, so a renamed one cannot be skipped silently.
  EXPECT_EQ(pngs, 3);
}

TEST(BundleIcons, TheWindowsIconHoldsTheSixSizesOfAProgramsIconGroup) {
  const auto ico = read_bytes(bundle_path("icons/icon.ico"));
  ASSERT_GE(ico.size(), 6u);
  // The ICO header is three little-endian 16-bit fields; 16-byte directory entries follow it.
  EXPECT_EQ(little_endian16(ico, 0), 0);  // reserved
  EXPECT_EQ(little_endian16(ico, 2), 1);  // an icon, not a cursor
  const size_t count = little_endian16(ico, 4);
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::set<int> sizes;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    // A width or height byte of 0 stands for 256.
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const int height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
    EXPECT_EQ(width, height);
    EXPECT_EQ(little_endian16(ico, entry + 6), 32) << width << ": bits per pixel";
    // The image's byte length sits at entry offset 8 and its file offset at 12, both little-endian
    // 32-bit.
    const std::uint32_t bytes = ico[entry + 8] | ico[entry + 9] << 8 | ico[entry + 10] << 16 |
                                std::uint32_t{ico[entry + 11]} << 24;
    const std::uint32_t offset = ico[entry + 12] | ico[entry + 13] << 8 |
                                 ico[entry + 14] << 16 | std::uint32_t{ico[entry + 15]} << 24;
    // Widened to 64 bits so offset plus length cannot wrap past a 32-bit maximum.
    EXPECT_LE(std::uint64_t{offset} + bytes, ico.size()) << width << ": image inside the file";
    sizes.insert(width);
  }
  // Compared as a set, so a repeated size collapses and any missing or extra size fails.
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 256}));
}

TEST(BundleIcons, TheMacIconFamilyHoldsEverySizeUpTo512) {
  const auto icns = read_bytes(bundle_path("icons/icon.icns"));
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // The icns header is the magic "icns" and a big-endian length of the whole file; elements follow
  // from byte 8.
  EXPECT_EQ(big_endian(icns, 4), icns.size()) << "the family's length is the file's";
  std::set<std::string> elements;
  for (size_t at = 8; at + 8 <= icns.size();) {
    // Each element's length includes its own 8-byte type-and-length header.
    const std::uint32_t length = big_endian(icns, at + 4);
    // A length below 8 would stop the walk from advancing and could loop forever.
    ASSERT_GE(length, 8u);
    elements.insert(std::string(icns.begin() + static_cast<std::ptrdiff_t>(at),
                                icns.begin() + static_cast<std::ptrdiff_t>(at + 4)));
    at += length;
    // Each element must end inside the file.
    ASSERT_LE(at, icns.size());
  }
  // 16, 32 and 128 pixels with their masks, 256 and 512 (png2icns writes these as JPEG 2000).
  for (const char* type : {"is32", "s8mk", "il32", "l8mk", "it32", "t8mk", "ic08", "ic09"}) {
    EXPECT_TRUE(elements.count(type)) << type;
  }
}

}  // namespace

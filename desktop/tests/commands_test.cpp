// The pure parts of the product's commands: cleaning a suggested file name, choosing the
// Save dialog's filter, and writing the file.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace dayfold {
namespace {

namespace fs = std::filesystem;

// Each character that is not allowed becomes exactly one "_", whatever its encoded length, and an
// invalid UTF-8 byte counts as one character; letters with their marks, spaces, dots and hyphens
// stay.
TEST(SaveFile, CleansTheSuggestedNameCharacterByCharacter) {
  const struct {
    const char* name;
    const char* cleaned;
  } cases[] = {
      {"dayfold-Shop/Home.csv", "dayfold-Shop_Home.csv"},
      {"caf\u00e9.csv", "caf\u00e9.csv"},  // accented letter
      {"\u0939\u093f\u0902\u0926\u0940.csv", "\u0939\u093f\u0902\u0926\u0940.csv"},  // Devanagari
      {"\u20b9 100.csv", "_ 100.csv"},                                               // rupee sign
      {"a\tb", "a_b"},
      {"\U0001F600.json", "_.json"},                     // emoji: one "_"
      {"\u00bd and \u2167", "\u00bd and \u2167"},        // No and Nl numbers
      {"..hidden  name--.csv", "..hidden  name--.csv"},  // nothing trimmed
      {"a:b*c?d\"e<f>g|h\\i", "a_b_c_d_e_f_g_h_i"},
      {"bad\xff"
       "byte",
       "bad_byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.name), c.cleaned) << c.name;
}

// Only the exact lower-case endings ".csv" and ".json" choose a filter, even with nothing before
// the dot; upper case or no dot gives none, and the name passes through unchanged.
TEST(SaveFile, ChoosesTheFilterByTheCleanedNamesEnding) {
  const struct {
    const char* name;
    const char* filter;
    const char* extension;
  } cases[] = {
      {"dayfold-Shop_Home.csv", "CSV", "csv"},
      {".csv", "CSV", "csv"},
      {"dayfold-backup-01-02-2025.json", "Backup", "json"},
      {".json", "Backup", "json"},
      {"export.CSV", "", ""},
      {"backup.JSON", "", ""},
      {"json", "", ""},
      {"csv", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const SaveDialogOptions options = save_dialog_options(c.name);
    EXPECT_EQ(options.suggested_name, c.name);
    EXPECT_EQ(options.filter_name, c.filter) << c.name;
    EXPECT_EQ(options.filter_extension, c.extension) << c.name;
  }
}

class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the created folder's path.
    char pattern[] = "/tmp/dayfold-write-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the folder with everything written into it.
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

// The second text is shorter than the first, so an exact match proves the old file was truncated;
// the BOM and CRLF line ends must come back unchanged.
TEST_F(WriteFile, WritesTheTextExactlyAndReplacesAnExistingFile) {
  const fs::path file = dir_ / "out.csv";
  const std::string csv =
      "\xEF\xBB\xBF"
      "Date,Book\r\n01-02-2025,Shop\r\n";
  ASSERT_TRUE(write_file(file.string(), "a much longer earlier content").ok());
  ASSERT_TRUE(write_file(file.string(), csv).ok());
  EXPECT_EQ(read(file), csv);
}

// The parent folder does not exist, so creating the file fails, and the message carries the
// system's text with its error number 2.
TEST_F(WriteFile, ReportsTheSystemsErrorWhenTheFileCannotBeCreated) {
  const auto result = write_file((dir_ / "missing" / "out.csv").string(), "x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Could not save the file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dayfold

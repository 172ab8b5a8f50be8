// The page-side scripts as the build embedded them: each .js file of page-scripts/ present,
// byte for byte, and injected in the order the host's interface needs (it comes first: the
// component scripts add members to the object it creates).
#include "app/page_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace dayfold {
namespace {

namespace fs = std::filesystem;

TEST(PageScripts, AreTheFilesOfTheFolderInInjectionOrder) {
  const auto scripts = page_scripts();
  ASSERT_TRUE(scripts.ok()) << scripts.error().message;
  ASSERT_EQ(scripts.value().size(), kPageScriptFiles.size());
  for (size_t i = 0; i < kPageScriptFiles.size(); ++i) {
    const fs::path file = fs::path(DAYFOLD_PAGE_SCRIPTS_DIR) / kPageScriptFiles[i].substr(1);
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(scripts.value()[i], text) << file;
  }
  EXPECT_NE(scripts.value()[0].find("desktopHostInternals"), std::string_view::npos);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(DAYFOLD_PAGE_SCRIPTS_DIR)) {
    files += entry.path().extension() == ".js";
  }
  EXPECT_EQ(files, kPageScriptFiles.size()) << "a page script is not injected";
}

}  // namespace
}  // namespace dayfold

// Path resolution and content types of the site folder.
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace dayfold {
namespace {
namespace fs = std::filesystem;

// Each test gets a fresh site folder under a temporary base, with a file outside the folder and
// two symlinks: one points out of the folder and one points to a file inside it.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base name combines the run's random seed with the test's name, so different tests and
    // runs use different folders; remove_all then clears anything left from an earlier run.
    base_ = fs::temp_directory_path() /
            ("dayfold-static-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "web";
    fs::create_directories(root_ / "js");
    fs::create_directories(root_ / "download");
    write(root_ / "index.html", "<!doctype html>");
    write(root_ / "js" / "app.js", "export {}");
    write(root_ / ".hidden", "x");
    write(base_ / "secret.txt", "outside");
    // escape.txt leads to secret.txt outside the folder, so resolution must follow the link and
    // refuse it; inside.js leads to js/app.js and is accepted.
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    fs::create_symlink(root_ / "js" / "app.js", root_ / "inside.js");
    // Canonicalised after the tree exists, so that expected paths built from root_ can equal a
    // resolved path, which for a symlink is its target's path.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFiles, ResolvesFilesInsideTheFolder) {
  EXPECT_EQ(resolve_static(root_, "/"), root_ / "index.html");
  // Written only in this test, so in the refusal test "/download/" has no index page and is
  // refused.
  write(root_ / "download" / "index.html", "<!doctype html>");
  EXPECT_EQ(resolve_static(root_, "/download/"), root_ / "download" / "index.html");
  EXPECT_EQ(resolve_static(root_, "/index.html"), root_ / "index.html");
  EXPECT_EQ(resolve_static(root_, "/js/app.js"), root_ / "js" / "app.js");
  EXPECT_EQ(resolve_static(root_, "/inside.js"), root_ / "js" / "app.js");
}

TEST_F(StaticFiles, RefusesEverythingThatIsNotAFileInsideTheFolder) {
  // The entries fail on different rules: no leading slash, a folder with no index page, a missing
  // file, dot or empty segments, a dot-file, a link out of the folder, a backslash, a drive-like
  // segment, and a slash after a file.
  const char* refused[] = {
      "",
      "js",
      "/js",
      "/js/",
      "/download/",
      "/missing.js",
      "/../secret.txt",
      "/js/../../secret.txt",
      "/./index.html",
      "/js//app.js",
      "/.hidden",
      "/escape.txt",
      "/js\\app.js",
      "/c:/index.html",
      "/index.html/",
  };
  for (const char* path : refused) {
    EXPECT_FALSE(resolve_static(root_, path)) << path;
  }
  // The length of 15 keeps the embedded NUL, so "/index.html" followed by NUL and ".js" must be
  // refused, not cut at the NUL.
  EXPECT_FALSE(resolve_static(root_, std::string("/index.html\0.js", 15)));
}

TEST(ContentType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"version.json", "application/json"},
      {"icons/icon.svg", "image/svg+xml"},
      {"icons/ICON-192.PNG", "image/png"},
      {"sitemap.xml", "application/xml"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"blob.bin", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
  };
  // The extension matches regardless of case, so ICON-192.PNG gives image/png; an unknown
  // extension or none at all falls back to application/octet-stream.
  for (const auto& [file, type] : cases) EXPECT_EQ(content_type_for(file), type) << file;
}

// Only the paths themselves are checked, and no file is touched: index.html pages, sw.js and
// version.json match, while index.htm does not.
TEST(Revalidation, AppliesToThePagesTheServiceWorkerAndTheVersionFileOnly) {
  EXPECT_TRUE(needs_revalidation("/srv/web/index.html"));
  EXPECT_TRUE(needs_revalidation("/srv/web/download/index.html"));
  EXPECT_TRUE(needs_revalidation("/srv/web/sw.js"));
  EXPECT_TRUE(needs_revalidation("/srv/web/version.json"));
  EXPECT_FALSE(needs_revalidation("/srv/web/manifest.webmanifest"));
  EXPECT_FALSE(needs_revalidation("/srv/web/js/app.js"));
  EXPECT_FALSE(needs_revalidation("/srv/web/download/index.htm"));
}

}  // namespace
}  // namespace dayfold

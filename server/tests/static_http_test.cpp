// The site over real HTTP on loopback: content types, caching headers, 404s, traversal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "http/app.h"

namespace dayfold {
namespace {
namespace fs = std::filesystem;

// Sends one request exactly as written (no client-side normalisation) and gives the status.
int raw_status(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When the connect fails, it gives -1 instead of a status, which every status check in the tests
  // then rejects.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  // Only the status line is needed; zero-filling the buffer and reading at most 63 bytes keeps it
  // terminated.
  char buf[64] = {};
  const auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters, so a shorter reply holds no status code to read.
  if (n < 12) return -1;
  // The code is the three digits after "HTTP/1.1 " at offset 9; for example, "HTTP/1.1 404 Not
  // Found" gives 404.
  return std::stoi(std::string(buf + 9, 3));
}

// One server and one site folder serve the whole suite: SetUpTestSuite writes the files and runs
// App on a background thread, and TearDownTestSuite stops it, joins the thread and deletes the
// folder.
class StaticHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time in separate
    // folders.
    base_ = fs::temp_directory_path() / ("dayfold-http-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    const fs::path web = base_ / "web";
    fs::create_directories(web / "js");
    fs::create_directories(web / "icons");
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "<!doctype html><title>Dayfold</title>"},
        {"app.css", "body{}"},
        {"sw.js", "self.addEventListener('fetch',()=>{})"},
        {"js/app.js", "export const a = 1;"},
        {"manifest.webmanifest", "{}"},
        {"version.json", "{\"version\":\"1.0.0\"}"},
        {"robots.txt", "User-agent: *"},
        {"sitemap.xml", "<urlset/>"},
        {"icons/icon.svg", "<svg/>"},
        {"icons/icon-192.png", "\x89PNG"},
        {"download/index.html", "<!doctype html><title>Download</title>"},
        {"download/dl.js", "export {}"},
    };
    fs::create_directories(web / "download");
    // Binary mode writes bytes such as \x89 in the PNG body exactly as given.
    for (const auto& [name, body] : files) std::ofstream(web / name, std::ios::binary) << body;
    fs::create_directories(base_ / "releases");
    // The releases folder lies outside the web folder; the tests reach it under /desktop/.
    std::ofstream(base_ / "releases" / "latest.json") << R"({"version":"1.1.1"})";
    std::ofstream(base_ / "releases" / "Dayfold-linux.deb", std::ios::binary) << package();
    std::ofstream(web / "big.bin", std::ios::binary) << big_file();
    std::ofstream(base_ / "secret.txt") << "outside";
    fs::create_symlink(base_ / "secret.txt", web / "link-out.txt");

    Config config;
    // Port 0 lets the system pick a free port; port() then gives the real one, which client() and
    // raw_status connect to.
    config.port = 0;
    config.web_dir = web.string();
    config.data_dir = (base_ / "data").string();
    config.releases_dir = (base_ / "releases").string();
    app_ = std::make_unique<App>(config);
    port_ = app_->port();
    // run blocks, so it gets its own thread; the lambda needs no capture because app_ is static.
    thread_ = std::make_unique<std::thread>([] { app_->run(); });
  }
  static void TearDownTestSuite() {
    // stop comes before join so that run can return; otherwise join would wait indefinitely.
    app_->stop();
    thread_->join();
    thread_.reset();
    app_.reset();
    fs::remove_all(base_);
  }

  static httplib::Client client() { return httplib::Client("127.0.0.1", port_); }
  // The explicit length keeps the bytes after the embedded NUL, which a plain C-string constructor
  // would drop.
  static std::string package() { return std::string("!<arch>\ndebian-binary\0\x01", 24); }
  // Several slices of the connection layer, with a pattern that shows any slice out of place.
  static std::string big_file() {
    // The extra 17 bytes past 3 MiB leave a partial last slice; the value changes almost every
    // byte, for example i=1 gives 7919>>8=30 and i=2 gives 61, so a shifted slice shows.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 8);
    return bytes;
  }

  static inline fs::path base_;
  static inline std::unique_ptr<App> app_;
  static inline std::unique_ptr<std::thread> thread_;
  static inline int port_ = 0;
};

TEST_F(StaticHttp, TheRootAnswersThePageWithoutCaching) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!doctype html><title>Dayfold</title>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
}

TEST_F(StaticHttp, EachFileComesWithItsContentType) {
  // The third column is the expected Cache-Control; "" means no such header, because
  // get_header_value returns an empty string when the header is missing.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/js/app.js", "text/javascript; charset=utf-8", ""},
      {"/app.css", "text/css; charset=utf-8", ""},
      {"/sw.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/manifest.webmanifest", "application/manifest+json", ""},
      {"/version.json", "application/json", "no-cache"},
      {"/robots.txt", "text/plain; charset=utf-8", ""},
      {"/sitemap.xml", "application/xml", ""},
      {"/icons/icon.svg", "image/svg+xml", ""},
      {"/icons/icon-192.png", "image/png", ""},
  };
  auto cli = client();
  for (const auto& [path, type, cache] : cases) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), type) << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), cache) << path;
  }
}

TEST_F(StaticHttp, UnknownPathsAndFoldersAnswer404) {
  // A folder without an index page, a folder without its slash, a path with no file behind it, and
  // a file used as a folder all answer 404.
  for (const char* path :
       {"/missing.html", "/js/", "/js", "/icons/", "/api/sync", "/index.html/x"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(StaticHttp, PathsThatLeaveTheFolderAreRefused) {
  // The targets use percent-encoded dots, slashes and backslashes, double encoding and a symlink
  // leading out; raw_status sends them unchanged, where a client library might normalise them.
  const char* targets[] = {
      "/../secret.txt",           "/js/../../secret.txt",
      "/%2e%2e/secret.txt",       "/js/%2e%2e/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",     "/..%2fsecret.txt",
      "/js/..%5c..%5csecret.txt", "/link-out.txt",
      "/%252e%252e/secret.txt",
  };
  for (const char* target : targets) {
    const int status = raw_status(port_, target);
    // Either a rejected request (400) or not found (404) passes; any other answer fails.
    EXPECT_TRUE(status == 404 || status == 400) << target << " answered " << status;
  }
}

TEST_F(StaticHttp, TheDownloadFolderAnswersItsPageAndWithoutTheSlashThePageItself) {
  auto cli = client();
  const std::tuple<const char*, const char*> cases[] = {
      {"/download/", "<!doctype html><title>Download</title>"},
      {"/download/index.html", "<!doctype html><title>Download</title>"},
      {"/download", "<!doctype html><title>Dayfold</title>"},
  };
  for (const auto& [path, body] : cases) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, body) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << path;
  }
  auto script = cli.Get("/download/dl.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticHttp, TheReleaseFeedIsAlwaysFreshAndPackagesAreDownloads) {
  auto cli = client();
  auto feed = cli.Get("/desktop/latest.json");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->body, R"({"version":"1.1.1"})");
  EXPECT_EQ(feed->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(feed->get_header_value("Cache-Control"), "no-cache");
  // The feed is read inline; only packages come with Content-Disposition.
  EXPECT_FALSE(feed->has_header("Content-Disposition"));

  auto package = cli.Get("/desktop/Dayfold-linux.deb");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->status, 200);
  EXPECT_EQ(package->body, StaticHttp::package());
  EXPECT_EQ(package->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
  EXPECT_EQ(package->get_header_value("Content-Disposition"),
            "attachment; filename=\"Dayfold-linux.deb\"");

  // Only files in the releases folder are served: the bare prefix, a missing file, traversal and a
  // site-folder name all answer 404.
  for (const char* path : {"/desktop", "/desktop/missing.exe", "/desktop/../secret.txt",
                           "/desktop/%2e%2e/secret.txt", "/desktop/index.html"}) {
    EXPECT_EQ(raw_status(port_, path), 404) << path;
  }
}

TEST_F(StaticHttp, LargeFilesArriveWhole) {
  auto res = client().Get("/big.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the received size instead of two 3
  // MiB bodies.
  EXPECT_TRUE(res->body == big_file()) << "got " << res->body.size() << " bytes";
}

TEST_F(StaticHttp, HeadAnswersWithoutABody) {
  auto res = client().Head("/js/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  auto package = client().Head("/desktop/Dayfold-linux.deb");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->status, 200);
  // HEAD still reports the package's full length in Content-Length while sending no body.
  EXPECT_EQ(package->get_header_value("Content-Length"), std::to_string(StaticHttp::package().size()));
  EXPECT_TRUE(package->body.empty());
}

}  // namespace
}  // namespace dayfold

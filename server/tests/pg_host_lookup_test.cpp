// A database host name whose look-up does not answer, on PostgreSQL. The server process runs
// with a resolver made slow for one made-up name (support/slow_name.c, preloaded): the name
// resolves to 127.0.0.1 at once, or, while a switch file exists, only once it is gone. A start
// gives up by its connect deadline, calls answer by theirs, and once the name resolves again
// the next call goes through.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "store/database.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSlowName = "slow-db.test";
// Each case's URL bounds connecting, the look-up included, by libpq's least connect_timeout,
// 2 s. A start or a call not settled by this (the resolver holds a look-up for up to a minute)
// waited for the name.
constexpr auto kSettled = 12s;

// The sanitizer's runtime this test runs with, if any: it must come first in a sanitized
// server's LD_PRELOAD.
std::string sanitizer_runtime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name(info->dlpi_name ? info->dlpi_name : "");
        if (name.find("libasan.so") != std::string_view::npos ||
            name.find("libclang_rt.asan") != std::string_view::npos) {
          *static_cast<std::string*>(out) = std::string(name);
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SlowDatabaseName : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
    db_ = std::make_unique<TestDatabase>(Backend::postgres, dir_.path());
    url_ = db_->url();
    const auto host = url_.find("@127.0.0.1:");
    ASSERT_NE(host, std::string::npos) << url_;
    url_.replace(host + 1, 9, kSlowName);
    url_ += url_.find('?') == std::string::npos ? "?" : "&";
    url_ += "connect_timeout=2";
  }
  void TearDown() override { slow(false); }

  std::vector<std::string> env() const {
    const std::string runtime = sanitizer_runtime();
    return {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + DAYFOLD_SLOW_NAME_LIBRARY,
            std::string("DAYFOLD_SLOW_NAME=") + kSlowName,
            "DAYFOLD_SLOW_NAME_SWITCH=" + switch_file().string()};
  }
  fs::path switch_file() const { return dir_.path() / "slow"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path log() const { return dir_.path() / "server.log"; }
  void slow(bool on) const {
    if (on) {
      std::ofstream(switch_file()).put('1');
    } else {
      std::error_code ignored;
      fs::remove(switch_file(), ignored);
    }
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::string url_;
};

TEST_F(SlowDatabaseName, AStartWhileTheNameDoesNotResolveGivesUpByItsDeadline) {
  slow(true);
  const pid_t pid =
      start_server({"--listen", "127.0.0.1:0", "--data", data().string(), "--database", url_},
                   log(), "", {}, env());
  const auto status = wait_for_exit(pid, kSettled);
  slow(false);
  const auto text = text_of(log());
  ASSERT_TRUE(status) << "still starting after " << kSettled.count() << " s\n" << text;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << text;
  EXPECT_NE(text.find("dayfold-server: cannot open the database, giving up: PostgreSQL database"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("the database host name \"") + kSlowName +
                      "\" did not resolve in time"),
            std::string::npos)
      << text;
}

TEST_F(SlowDatabaseName, CallsWhileTheNameDoesNotResolveAnswerByTheirDeadlineAndLaterOnesGo200) {
  ServerProcess server(data(), url_, log(), {}, "", {}, env());
  const auto call = [&](const std::string& path, const Json& body, const std::string& token) {
    auto client = server.client();
    client.set_read_timeout(kSettled);
    return post_json(client, path, body.dump(), token);
  };
  ASSERT_EQ(call("/api/register",
                 {{"name", "S"}, {"email", "slow@example.com"}, {"password", "correct horse"}}, "")
                .status,
            200);
  const auto verified = call("/api/verify",
                             {{"email", "slow@example.com"},
                              {"code", mailed_code(data(), "slow@example.com")},
                              {"device", "test"}},
                             "");
  ASSERT_EQ(verified.status, 200) << verified.text;
  const std::string token = verified.body["token"];
  const Json sync = {{"cursor", 0}, {"changes", Json::array()}};
  ASSERT_EQ(call("/api/sync", sync, token).status, 200);

  // The pool's connections end while the name does not resolve: each call must connect anew.
  slow(true);
  end_other_backends(db_->url());
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return call("/api/sync", sync, token); }));
  }
  for (auto& c : calls) {
    Reply reply;
    try {
      reply = c.get();
    } catch (const std::exception& e) {
      FAIL() << e.what() << " within " << kSettled.count() << " s\n" << text_of(log());
    }
    EXPECT_EQ(reply.status, 503) << reply.text;
    EXPECT_FALSE(reply.header("Retry-After").empty()) << reply.text;
  }

  slow(false);
  const Reply after = call("/api/sync", sync, token);
  EXPECT_EQ(after.status, 200) << after.text << "\n" << text_of(log());
  // The look-ups that ended after their callers left did so in memory of their own: the
  // process (sanitized in the sanitizer run) still stops cleanly.
  const auto status = server.end_within(SIGTERM, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << text_of(log());
}

// A list of hosts of every kind, the name last: libpq tries them in order, the socket folder
// and the closed port fail, and the name's address (handed over beside it) answers.
TEST(PostgresHosts, AListOfSocketAddressAndNameConnectsThroughTheOneThatAnswers) {
  if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
  TempDir dir;
  TestDatabase db(Backend::postgres, dir.path());
  PQconninfoOption* parsed = PQconninfoParse(db.url().c_str(), nullptr);
  ASSERT_NE(parsed, nullptr);
  std::map<std::string, std::string> options;
  for (auto* o = parsed; o->keyword; ++o) {
    if (o->val) options[o->keyword] = o->val;
  }
  PQconninfoFree(parsed);
  const std::string url = "postgres://" + options["user"] + "@/" + options["dbname"] +
                          "?host=" + (dir.path() / "none").string() +
                          ",127.0.0.1,localhost&port=1,1," + options["port"];
  const auto database = open_database(url, 1);
  EXPECT_EQ(database->acquire()->query("SELECT 1").at(0).integer(0), 1);
}

}  // namespace
}  // namespace dayfold::testing

// Flag parsing of dayfold-server.
#include "config.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

TEST(ParseFlags, DefaultsWhenNoFlagsAreGiven) {
  const auto r = parse_flags({});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->host, "127.0.0.1");
  EXPECT_EQ(r.config->port, 8080);
  EXPECT_EQ(r.config->data_dir, "./data");
  EXPECT_TRUE(r.config->web_dir.empty());
}

TEST(ParseFlags, ReadsSeparateAndJoinedValues) {
  const auto r = parse_flags({"--listen", "0.0.0.0:9000", "--web=/srv/web", "--data", "/tmp/d"});
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->host, "0.0.0.0");
  EXPECT_EQ(r.config->port, 9000);
  EXPECT_EQ(r.config->web_dir, "/srv/web");
  EXPECT_EQ(r.config->data_dir, "/tmp/d");
}

TEST(ParseFlags, RefusesBadInputWithAReadableSentence) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const Case cases[] = {
      {{"--port", "1"}, "unknown option --port"},
      {{"--listen"}, "needs a value"},
      {{"--listen", "8080"}, "HOST:PORT"},
      {{"--listen", "host:99999"}, "HOST:PORT"},
      {{"--listen", "host:-1"}, "HOST:PORT"},
      {{"--listen", "host:80x"}, "HOST:PORT"},
      {{"--data="}, "needs a folder"},
  };
  for (const auto& c : cases) {
    const auto r = parse_flags(c.args);
    EXPECT_FALSE(r.config) << c.args.front();
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

TEST(ParseFlags, ReadsTheDatabaseMailAndOriginFlags) {
  const auto r =
      parse_flags({"--database", "postgresql://u@db:5432/dayfold", "--smtp-url",
                   "smtps://mail.example:465", "--mail-from", "Dayfold <no-reply@example.com>",
                   "--allow-origin", "https://a.example", "--allow-origin=http://localhost:5173"});
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->database, "postgresql://u@db:5432/dayfold");
  EXPECT_EQ(database_url(*r.config), "postgresql://u@db:5432/dayfold");
  EXPECT_EQ(r.config->smtp_url, "smtps://mail.example:465");
  EXPECT_EQ(r.config->mail_from, "Dayfold <no-reply@example.com>");
  EXPECT_EQ(
      r.config->allowed_origins,
      (std::vector<std::string>{"dayfold://app", "https://a.example", "http://localhost:5173"}));
}

TEST(ParseFlags, WithoutFlagsTheDatabaseIsASqliteFileInTheDataFolderAndMailGoesToFiles) {
  const auto r = parse_flags({"--data", "/srv/dayfold"});
  ASSERT_TRUE(r.config);
  EXPECT_EQ(database_url(*r.config), "sqlite:/srv/dayfold/dayfold.sqlite3");
  EXPECT_TRUE(r.config->smtp_url.empty());
  EXPECT_EQ(r.config->allowed_origins, std::vector<std::string>{"dayfold://app"});
}

TEST(ParseFlags, RefusesBadDatabaseMailAndOriginValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const Case cases[] = {
      {{"--database", "mysql://x"}, "--database needs"},
      {{"--database", "sqlite:"}, "--database needs"},
      {{"--smtp-url", "http://mail"}, "--smtp-url needs"},
      {{"--smtp-url", "smtp://mail.example"}, "needs --mail-from"},
      {{"--mail-from", "nobody"}, "--mail-from needs"},
      {{"--allow-origin", "*"}, "--allow-origin needs"},
      {{"--allow-origin", "https://a.example/path"}, "--allow-origin needs"},
      {{"--trust-proxy", "proxy.example"}, "--trust-proxy needs the proxy's IP address"},
      {{"--trust-proxy", "10.0.0.1/8"}, "--trust-proxy needs the proxy's IP address"},
  };
  for (const auto& c : cases) {
    const auto r = parse_flags(c.args);
    EXPECT_FALSE(r.config) << c.args.front() << " " << c.args.back();
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

TEST(ParseFlags, TrustsNoProxyUnlessOneIsNamed) {
  EXPECT_EQ(parse_flags({}).config->trusted_proxy, "");
  for (const char* address : {"127.0.0.1", "::1", "10.1.2.3", "::ffff:127.0.0.1"}) {
    const auto r = parse_flags({"--trust-proxy", address});
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->trusted_proxy, address);
  }
}

TEST(ParseFlags, ReadsTheBodyMemoryInMebibytes) {
  EXPECT_EQ(parse_flags({}).config->body_memory_mib, 256u);
  const auto r = parse_flags({"--body-memory", "1024"});
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->body_memory_mib, 1024u);
  for (const char* bad : {"0", "-1", "12MiB", "", "99999999999999999999"}) {
    const auto refused = parse_flags({"--body-memory", bad});
    EXPECT_FALSE(refused.config) << bad;
    EXPECT_NE(refused.error.find("--body-memory needs a whole number of MiB"), std::string::npos)
        << refused.error;
  }
}

// A flag that takes a count from 1 to `most`: 0 when not given, the count when given (either
// form), and the error naming its range for anything else.
void expect_count_flag(const std::string& flag, size_t Config::*field, size_t most) {
  EXPECT_EQ(parse_flags({}).config.value().*field, 0u) << flag << ": not given";
  EXPECT_EQ(parse_flags({flag, "40"}).config.value().*field, 40u) << flag;
  EXPECT_EQ(parse_flags({flag + "=1"}).config.value().*field, 1u) << flag;
  EXPECT_EQ(parse_flags({flag, std::to_string(most)}).config.value().*field, most) << flag;
  for (const std::string& bad :
       std::vector<std::string>{"0", "-1", std::to_string(most + 1), "8x", "", "many"}) {
    const auto r = parse_flags({flag, bad});
    EXPECT_FALSE(r.config) << flag << " " << bad;
    EXPECT_NE(r.error.find(flag + " needs a number from 1 to " + std::to_string(most)),
              std::string::npos)
        << r.error;
  }
}

TEST(ParseFlags, ReadsTheNumberOfDatabaseConnections) {
  expect_count_flag("--database-connections", &Config::database_connections, 10000);
}

TEST(ParseFlags, ReadsTheCapOfConnectionsPerClient) {
  expect_count_flag("--max-connections-per-client", &Config::max_connections_per_client, 1'000'000);
}

TEST(ParseListen, AcceptsBracketedIpv6AndPortZero) {
  std::string host;
  int port = -1;
  ASSERT_TRUE(parse_listen("[::1]:0", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 0);
}

}  // namespace
}  // namespace dayfold

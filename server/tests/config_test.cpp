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
  for (const char* address : {"127.0.0.1", "::1", "10.1.2.3"}) {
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

TEST(ParseFlags, ReadsTheNumberOfDatabaseConnections) {
  EXPECT_EQ(parse_flags({}).config->database_connections, 0u) << "0: the default for the cores";
  EXPECT_EQ(parse_flags({"--database-connections", "40"}).config->database_connections, 40u);
  EXPECT_EQ(parse_flags({"--database-connections=1"}).config->database_connections, 1u);
  for (const char* bad : {"0", "-1", "10001", "8x", "", "many"}) {
    const auto r = parse_flags({"--database-connections", bad});
    EXPECT_FALSE(r.config) << bad;
    EXPECT_NE(r.error.find("--database-connections needs a number from 1 to 10000"),
              std::string::npos)
        << r.error;
  }
}

TEST(ParseFlags, ReadsTheCapOfConnectionsPerClient) {
  EXPECT_EQ(parse_flags({}).config->max_connections_per_client, 0u) << "derived when not given";
  EXPECT_EQ(parse_flags({"--max-connections-per-client", "64"}).config->max_connections_per_client,
            64u);
  EXPECT_EQ(parse_flags({"--max-connections-per-client=1"}).config->max_connections_per_client, 1u);
  for (const char* bad : {"0", "-1", "1000001", "ten", "8x", ""}) {
    const auto r = parse_flags({"--max-connections-per-client", bad});
    EXPECT_FALSE(r.config) << bad;
    EXPECT_NE(r.error.find("--max-connections-per-client needs a number from 1 to 1000000"),
              std::string::npos)
        << r.error;
  }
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

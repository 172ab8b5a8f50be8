// The options libpq is given to connect: every form of URL the server takes keeps its meaning,
// with each host name looked up beforehand and handed over as hostaddr beside its name.
#include "store/postgres/connect_options.h"

#include <gtest/gtest.h>

#include <map>

#include "store/database.h"
#include "store/postgres/host_lookup.h"

namespace dayfold::testing {
namespace {

std::map<std::string, std::string> given(const ConnectOptions& options) {
  std::map<std::string, std::string> out;
  const auto keys = options.keys();
  const auto values = options.values();
  for (size_t i = 0; keys[i]; ++i) out[keys[i]] = values[i];
  return out;
}

// One host entry per address of "localhost" as this machine resolves it, each with `port`.
struct Expanded {
  std::string host, hostaddr, port;
};
Expanded localhost_entries(const std::string& port) {
  Expanded e;
  const auto found = look_up_hosts({"localhost"}, std::nullopt);
  for (const auto& address : found.at(0).addresses) {
    const std::string comma = e.host.empty() ? "" : ",";
    e.host += comma + "localhost";
    e.hostaddr += comma + address;
    e.port += comma + port;
  }
  return e;
}

TEST(ConnectOptions, EveryFormKeepsItsMeaningWithHostNamesHandedOverAsAddresses) {
  const auto local = localhost_entries("5433");
  ASSERT_FALSE(local.host.empty()) << "localhost resolves";
  struct Case {
    const char* url;
    std::map<std::string, std::string> expected;  // "" for a key: not given
  };
  const Case cases[] = {
      {"postgres://u@127.0.0.1:5433/d",
       {{"host", "127.0.0.1"}, {"hostaddr", ""}, {"port", "5433"}}},
      {"postgresql://u@[::1]:5433/d", {{"host", "::1"}, {"hostaddr", ""}, {"dbname", "d"}}},
      {"postgres:///d?host=/run/postgresql", {{"host", "/run/postgresql"}, {"hostaddr", ""}}},
      {"postgres://u@db.example/d?hostaddr=10.0.0.1",
       {{"host", "db.example"}, {"hostaddr", "10.0.0.1"}}},
      {"postgres://u:secret@localhost:5433/d?sslmode=verify-full&connect_timeout=3",
       {{"host", local.host},
        {"hostaddr", local.hostaddr},
        {"port", "5433"},
        {"user", "u"},
        {"password", "secret"},
        {"dbname", "d"},
        {"sslmode", "verify-full"},
        {"connect_timeout", "3"}}},
      // Several hosts with a port each: the name's addresses keep its port, in place.
      {"postgres://u@127.0.0.2:5432,localhost:5433/d",
       {{"host", "127.0.0.2," + local.host},
        {"hostaddr", "," + local.hostaddr},
        {"port", "5432," + local.port}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ConnectOptions options(c.url);
    options.resolve_hosts(std::nullopt);
    const auto out = given(options);
    for (const auto& [key, value] : c.expected) {
      const auto found = out.find(key);
      EXPECT_EQ(found == out.end() ? "" : found->second, value) << key;
    }
  }
}

// Whether the resolver says so or does not answer in time, the name is left out.
TEST(ConnectOptions, ANameThatDoesNotResolveIsLeftOutOrNamedInTheFailure) {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(3); };
  ConnectOptions alone("postgres://u@no-such-host.invalid/d");
  try {
    alone.resolve_hosts(soon());
    ADD_FAILURE() << "a name with no address connected";
  } catch (const StoreFailure& failure) {
    EXPECT_EQ(failure.kind(), StoreError::unavailable);
    EXPECT_NE(std::string(failure.what()).find("\"no-such-host.invalid\""), std::string::npos)
        << failure.what();
  }
  ConnectOptions beside("postgres://u@no-such-host.invalid,127.0.0.1/d");
  beside.resolve_hosts(soon());
  EXPECT_EQ(given(beside)["host"], "127.0.0.1");
}

TEST(ConnectOptions, AUrlLibpqCannotReadIsRefusedWithItsMessage) {
  try {
    ConnectOptions options("postgres://u@host/d?no_such_option=1");
    ADD_FAILURE() << "read";
  } catch (const StoreFailure& failure) {
    EXPECT_EQ(failure.kind(), StoreError::unavailable);
    EXPECT_NE(std::string(failure.what()).find("no_such_option"), std::string::npos)
        << failure.what();
  }
}

}  // namespace
}  // namespace dayfold::testing

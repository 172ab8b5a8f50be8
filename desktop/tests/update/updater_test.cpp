// The update service against a local HTTPS feed: feed addresses in order, the offered
// release, and downloads verified with signatures made by the real `minisign`.
#include "core/update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "test_server.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

// Two routes. "/feed/<n>" answers with status n and the current `feed_`, with no body when n is
// 204. "/package.zip" serves `served_package_`, or the signed package while that is empty. Both
// note the request's Accept header.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = make_certificates(dir_);
    server_ = std::make_unique<HttpsServer>(certs_);
    auto release = make_signed_release(dir_, "\x7f"
                                             "ELF new program");
    key_ = release.key;
    package_ = release.package;
    signature_ = release.signature;
    (*server_)->Get("/feed/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      // The status comes from the path, so "/feed/404" answers 404.
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204) res.set_content(feed_, "application/json");
      // Only the latest request's header is kept, which lets a test tell a feed request apart from
      // a package download.
      accept_seen_ = req.get_header_value("Accept");
    });
    (*server_)->Get("/package.zip", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(served_package_.empty() ? package_ : served_package_,
                      "application/octet-stream");
      accept_seen_ = req.get_header_value("Accept");
    });
    feed_ = feed_for("1.2.0", signature_);
  }

  // The feed also lists a second platform pointing elsewhere. The first test expects the offer's
  // url to be the local package, which shows the linux-x86_64 entry is the one chosen.
  std::string feed_for(const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","pub_date":"2026-12-01T10:00:00Z","platforms":{)" +
           R"("linux-x86_64":{"url":")" + server_->url("/package.zip") + R"(","signature":")" +
           signature + R"("},"windows-x86_64":{"url":"https://e.test/s.exe","signature":"x"}}})";
  }

  // The shared test settings with only the feed addresses replaced.
  UpdaterSettings settings(std::vector<std::string> endpoints) {
    UpdaterSettings s = updater_settings(key_, certs_);
    s.endpoints = std::move(endpoints);
    return s;
  }

  Result<update::Updater> build(std::vector<std::string> endpoints) {
    return UpdaterBuilder(settings(std::move(endpoints))).build();
  }

  ScratchDir dir_;
  TestCertificates certs_;
  MinisignKey key_;
  std::unique_ptr<HttpsServer> server_;
  std::string package_, served_package_, signature_, feed_, accept_seen_;
};

// Checking and downloading send different Accept headers, application/json and
// application/octet-stream, as the two expectations below show.
TEST_F(Updater, ChecksTheFeedAndDownloadsTheVerifiedPackage) {
  auto updater = build({server_->url("/feed/200")});
  ASSERT_TRUE(updater) << updater.error().message;
  auto offer = updater.value().check();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(offer.value());
  EXPECT_EQ(accept_seen_, "application/json");
  EXPECT_EQ(offer.value()->version, "1.2.0");
  EXPECT_EQ(offer.value()->url, server_->url("/package.zip"));

  auto bytes = updater.value().download(*offer.value());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(accept_seen_, "application/octet-stream");
  EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), package_);

  // A legacy signature is checked over the whole package instead of while it arrives.
  UpdateOffer legacy = *offer.value();
  // The last argument picks the legacy signature form; the data is the same package file and the
  // version line is still 1.2.0.
  legacy.signature = base64(minisign_sign(key_, dir_ / "package.zip", "version:1.2.0", true));
  auto again = updater.value().download(legacy);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again.value().size(), package_.size());
}

TEST_F(Updater, VerifiesALargePackageHashedWhileItArrives) {
  // Several hashing batches, and a last one that is not full.
  std::string large(3 * (1 << 20) + 12345, '\0');
  // Every byte is computed from its index, so the data varies along the whole file and a single
  // flipped byte changes the hash.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(dir_ / "large.zip", large);
  served_package_ = large;
  auto updater = build({server_->url("/feed/200")});
  ASSERT_TRUE(updater);
  UpdateOffer offer{"1.2.0", server_->url("/package.zip"),
                    base64(minisign_sign(key_, dir_ / "large.zip", "version:1.2.0", false))};
  auto bytes = updater.value().download(offer);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes.value().size(), large.size());
  large[large.size() - 1] ^= 1;  // the very last byte counts too
  served_package_ = large;
  // The same offer, now fetching the changed data, must be refused.
  EXPECT_FALSE(updater.value().download(offer));
}

TEST_F(Updater, ReadsTheFeedUnderASmallCapOfItsOwn) {
  // A valid feed of exactly `size` bytes: its notes take up the room.
  auto feed_of_size = [this](size_t size) {
    const std::string feed = feed_for("1.2.0", signature_);
    // `tail` is the real feed without its opening brace, preceded by a closing quote and a comma.
    // Padding the "notes" value with 'n' between head and tail gives valid JSON of exactly `size`
    // bytes, provided `size` is at least head plus tail.
    const std::string head = R"({"notes":")", tail = R"(",)" + feed.substr(1);
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
  };
  auto updater = build({server_->url("/feed/200")});
  ASSERT_TRUE(updater);
  // A feed of exactly kFeedMaxBytes is accepted. One byte more is refused, with an error naming
  // the cap.
  feed_ = feed_of_size(kFeedMaxBytes);
  auto at_cap = updater.value().check();
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_TRUE(at_cap.value());
  feed_ = feed_of_size(kFeedMaxBytes + 1);
  auto over = updater.value().check();
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("larger than " + std::to_string(kFeedMaxBytes)),
            std::string::npos)
      << over.error().message;

  // A feed that never ends (no length given) is given up soon after the cap, not read whole;
  // the package keeps its own, larger allowance (3 MiB above).
  auto sent = std::make_shared<std::atomic<size_t>>(0);  // the server may outlive this body
  (*server_)->Get("/endless", [sent](const httplib::Request&, httplib::Response& res) {
    // A chunked response with no length: 64 KiB pieces of spaces until 300 MiB have been sent.
    res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
      const std::string piece(64 << 10, ' ');
      if (*sent >= (size_t{300} << 20)) {
        sink.done();
        return true;
      }
      // A failed write means the client has gone away; returning false stops the provider.
      if (!sink.write(piece.data(), piece.size())) return false;
      *sent += piece.size();
      return true;
    });
  });
  auto endless = build({server_->url("/endless")});
  ASSERT_TRUE(endless);
  EXPECT_FALSE(endless.value().check());
  // Less than 32 MiB was sent in all, far short of the 300 MiB the server would have sent to a
  // client reading to the end.
  EXPECT_LT(sent->load(), size_t{32} << 20) << "the client stopped reading at the cap";
}

TEST_F(Updater, TriesFeedAddressesInOrderUntilOneGivesAFeed) {
  // The port of a server that is destroyed when the block ends, used below as an address where no
  // feed answers.
  int closed_port;
  {
    PlainServer gone;
    closed_port = gone.port();
  }
  const std::string unreachable = "https://localhost:" + std::to_string(closed_port) + "/feed";
  const struct {
    std::string name;
    std::vector<std::string> endpoints;
    const char* expect;  // "offer", "none" or "error"
  } cases[] = {
      {"404 then a feed", {server_->url("/feed/404"), server_->url("/feed/200")}, "offer"},
      {"unreachable then a feed", {unreachable, server_->url("/feed/200")}, "offer"},
      {"204 ends the check", {server_->url("/feed/204"), server_->url("/feed/200")}, "none"},
      {"500 only", {server_->url("/feed/500")}, "error"},
      {"404 and unreachable", {server_->url("/feed/404"), unreachable}, "error"},
  };
  // Each result is classed as an error, an offer, or "none" (a success with an empty optional). A
  // 204 ends the check as "none" without trying the next address, while a 404 or a connection
  // failure moves on to it.
  for (const auto& c : cases) {
    auto updater = build(c.endpoints);
    ASSERT_TRUE(updater) << c.name;
    auto offer = updater.value().check();
    std::string got = !offer ? "error" : offer.value() ? "offer" : "none";
    EXPECT_EQ(got, c.expect) << c.name << (offer ? "" : ": " + offer.error().message);
  }
}

// Only versions newer than those the "none" rows name are offered. "+5" build metadata counts as
// newer and a leading "v" is accepted. A feed with no platforms, or text that is not JSON, is an
// error.
TEST_F(Updater, OffersOnlyNewerVersionsAndRejectsBrokenFeeds) {
  const struct {
    std::string feed;
    const char* expect;
  } cases[] = {
      {feed_for("1.1.1", signature_), "none"},
      {feed_for("1.1.1-beta", signature_), "none"},
      {feed_for("1.1.2", signature_), "offer"},
      {feed_for("1.1.1+5", signature_), "offer"},
      {feed_for("v1.2.0", signature_), "offer"},
      {R"({"version":"1.2.0","pub_date":"2026-12-01"})", "error"},
      {"not json", "error"},
  };
  auto updater = build({server_->url("/feed/200")});
  ASSERT_TRUE(updater);
  for (const auto& c : cases) {
    feed_ = c.feed;
    auto offer = updater.value().check();
    std::string got = !offer ? "error" : offer.value() ? "offer" : "none";
    EXPECT_EQ(got, c.expect) << c.feed;
  }
}

TEST_F(Updater, RefusesPackagesThatFailVerification) {
  auto updater = build({server_->url("/feed/200")});
  ASSERT_TRUE(updater);
  // This offer is valid; each case below breaks one part of it, either the bytes served or the
  // offer's signature or url.
  UpdateOffer offer{"1.2.0", server_->url("/package.zip"), signature_};

  MinisignKey other = make_minisign_key(dir_, "other");
  std::string tampered = package_;
  // One bit of the middle byte is changed.
  tampered[tampered.size() / 2] ^= 0x01;
  const struct {
    std::string name;
    std::string served;
    UpdateOffer offer;
  } cases[] = {
      {"a flipped byte", tampered, offer},
      {"signed by another key",
       package_,
       {"1.2.0", offer.url,
        base64(minisign_sign(other, dir_ / "package.zip", "version:1.2.0", false))}},
      {"signed for 1.3.0",
       package_,
       {"1.2.0", offer.url,
        base64(minisign_sign(key_, dir_ / "package.zip", "version:1.3.0", true))}},
      {"a download that answers 404", package_, {"1.2.0", server_->url("/nothing"), signature_}},
  };
  // `served_package_` is set before each download so that only that case's bytes are served.
  for (const auto& c : cases) {
    served_package_ = c.served;
    EXPECT_FALSE(updater.value().download(c.offer)) << c.name;
  }
}

TEST_F(Updater, TheBuilderTakesOnlyHttpsFeedAddresses) {
  UpdaterBuilder builder(settings({server_->url("/feed/200")}));
  // Only https addresses are taken; one bad address refuses the whole list.
  EXPECT_FALSE(builder.set_endpoints({"http://127.0.0.1/feed"}));
  EXPECT_FALSE(builder.set_endpoints({server_->url("/a"), "ftp://e.test/feed"}));
  // A refused list changes nothing.
  auto updater = builder.build();
  ASSERT_TRUE(updater);
  EXPECT_TRUE(updater.value().check());

  // The scheme is matched without regard to case.
  EXPECT_TRUE(builder.set_endpoints({"HTTPS://localhost:1/feed"}));
  EXPECT_FALSE(UpdaterBuilder(settings({})).build()) << "no feed address";
  UpdaterSettings bad_key = settings({server_->url("/feed/200")});
  // A pubkey the builder cannot read makes build() fail.
  bad_key.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(UpdaterBuilder(bad_key).build());
}

TEST(FeedAddressOverride, UsesOnlyAValidAbsoluteUrl) {
  const struct {
    const char* value;
    std::optional<std::string> expect;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"latest.json", std::nullopt},
      {"/desktop/latest.json", std::nullopt},
      {"https://\xed\xa0\x80.test/x", std::nullopt},  // not valid Unicode
      {"https://\xff/x", std::nullopt},
      {"https://releases.test/desktop/latest.json", "https://releases.test/desktop/latest.json"},
      // Not judged here: the builder refuses the scheme, failing the cycle.
      {"http://releases.test/latest.json", "http://releases.test/latest.json"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable; the expected value is printed as "(unset)".
    EXPECT_EQ(feed_address_override(c.value), c.expect) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace dayfold::update

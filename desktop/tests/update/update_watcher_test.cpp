// The update watcher and its cycle against a local HTTPS feed, with a clock the test drives
// and services that record the boxes the program would show.
#include "app/update_watcher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "test_server.hpp"

namespace dayfold {
namespace {

using namespace update::testing;
using update::testing::ScratchDir;

// Services that record instead of acting: settings() and feed_variable() hand back whatever the
// test put in `base` and `variable` on every call, show() only stores the box with its answer
// callback, and install() stores the package bytes and returns `install_result`. The test
// therefore decides when a box is answered, with which answer, or whether its answer is dropped
// without running.
class RecordingServices final : public UpdateServices {
 public:
  update::UpdaterSettings base;
  std::optional<std::string> variable;
  // What every install() call returns; a test sets an Error here to drive the "Update failed" box.
  Status install_result = Ok{};

  struct Shown {
    MessageBox box;
    std::function<void(bool)> answer;
  };
  // Boxes in the order they were shown. Calling an entry's `answer` with true accepts it and with
  // false cancels it; clearing the callback or popping the entry drops the answer without running
  // it.
  std::vector<Shown> shown;
  // The package bytes of each install() call, in call order.
  std::vector<std::vector<std::uint8_t>> installed;

  update::UpdaterSettings settings() override { return base; }
  std::optional<std::string> feed_variable() override { return variable; }
  void show(MessageBox box, std::function<void(bool)> answer) override {
    shown.push_back({std::move(box), std::move(answer)});
  }
  Status install(const PendingUpdate& update) override {
    installed.push_back(update.package);
    return install_result;
  }
};

// Answers each wait at once, noting its length and how many feed requests came before it,
// and ends the watcher after `waits` waits.
class ScriptedClock final : public UpdateClock {
 public:
  ScriptedClock(int waits, std::function<int()> requests)
      : left_(waits), requests_(std::move(requests)) {}
  // Logs the wait's length with the feed request count at that moment, then counts down. With
  // `waits` = 4 the calls return true, true, true, false, so the log holds exactly four entries.
  bool wait(std::uint64_t seconds) override {
    log.emplace_back(seconds, requests_());
    return --left_ > 0;
  }
  std::vector<std::pair<std::uint64_t, int>> log;

 private:
  int left_;
  std::function<int()> requests_;
};

// Each test gets a fresh scratch folder, certificates, a local HTTPS server serving a feed and a
// signed package, and services whose settings point only at that feed.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = make_certificates(dir_);
    server_ = std::make_unique<HttpsServer>(certs_);
    // The literal is split so that the hex escape ends after "7f"; joined, the following "E" would
    // be read as another hex digit of the same escape.
    auto release = make_signed_release(dir_, "\x7f"
                                             "ELF the new program");
    key_ = release.key;
    package_ = release.package;
    signature_ = release.signature;
    // The feed offers 1.2.0, the version the package's signature was made for; the other-version
    // case below shows that a feed naming 1.3.0 with this signature fails.
    feed_ = feed_for("1.2.0");
    (*server_)->Get("/desktop/latest.json",
                    [this](const httplib::Request&, httplib::Response& res) {
                      // The handlers run on the server's threads while the test reads the counters
                      // from its own, so every counter access goes through `mutex_`.
                      std::lock_guard lock(mutex_);
                      ++feed_requests_;
                      // 204 means "no update": the response is sent with no body at all.
                      if (feed_status_ == 204) {
                        res.status = 204;
                        return;
                      }
                      // Other statuses, for example 404 or 500, still carry the feed body; the
                      // cases below expect such a cycle to fail anyway.
                      res.status = feed_status_;
                      res.set_content(feed_, "application/json");
                    });
    (*server_)->Get("/desktop/package.zip",
                    [this](const httplib::Request&, httplib::Response& res) {
                      std::lock_guard lock(mutex_);
                      ++package_requests_;
                      res.set_content(package_, "application/octet-stream");
                    });
    // Shared, because watch_for_updates and run_update_cycle take the services as a shared
    // pointer.
    services_ = std::make_shared<RecordingServices>();
    services_->base = updater_settings(key_, certs_);
    // Only the local feed is configured, so every feed request counted below went through this
    // server.
    services_->base.endpoints = {server_->url("/desktop/latest.json")};
  }

  // Builds a feed with one "linux-x86_64-zip" entry pointing at the local package and carrying the
  // fixture's signature. For example, feed_for("1.1.1") offers a version that the cases below
  // expect not to be offered.
  std::string feed_for(const std::string& version) {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64-zip":{"url":")" +
           server_->url("/desktop/package.zip") + R"(","signature":")" + signature_ + R"("}}})";
  }
  int feed_requests() {
    std::lock_guard lock(mutex_);
    return feed_requests_;
  }
  int package_requests() {
    std::lock_guard lock(mutex_);
    return package_requests_;
  }

  ScratchDir dir_;
  TestCertificates certs_;
  MinisignKey key_;
  std::unique_ptr<HttpsServer> server_;
  std::string package_, signature_, feed_;
  // The status the feed handler answers with; at 204 it sends no body.
  int feed_status_ = 200;
  std::mutex mutex_;
  int feed_requests_ = 0, package_requests_ = 0;
  std::shared_ptr<RecordingServices> services_;
  UpdatePrompt prompt_;  // the watcher's memory between cycles
};

TEST_F(Watcher, WaitsFifteenSecondsThenSixHoursAfterEachCycle) {
  feed_status_ = 204;
  // Four waits give three full cycles between them; each entry records how many feed requests had
  // been made before that wait began.
  ScriptedClock clock(4, [this] { return feed_requests(); });
  watch_for_updates(services_, clock);
  using Wait = std::pair<std::uint64_t, int>;
  // (seconds, feed requests made before the wait began)
  EXPECT_EQ(clock.log, (std::vector<Wait>{{15, 0}, {21600, 1}, {21600, 2}, {21600, 3}}));
}

TEST_F(Watcher, ANewerSignedReleaseIsOfferedWithTheUpdateReadyBox) {
  // The cycle fetches the feed, downloads and verifies the package, and shows one box. It then
  // returns without waiting for the answer.
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  ASSERT_EQ(services_->shown.size(), 1u);
  const MessageBox& box = services_->shown[0].box;
  EXPECT_EQ(box.title, "Update ready");
  EXPECT_EQ(box.text,
            "Dayfold 1.2.0 is ready to install. Your entries are kept.\n\n"
            "Restart now to finish updating?");
  EXPECT_EQ(box.kind, MessageKind::info);
  EXPECT_EQ(box.accept_label, "Restart Now");
  EXPECT_EQ(box.cancel_label, "Later");
  EXPECT_TRUE(services_->installed.empty()) << "nothing is installed before the answer";
}

// "Later" frees the prompt without installing. The next cycle downloads again, and accepting its
// box installs the bytes of that second copy.
TEST_F(Watcher, LaterDropsTheUpdateAndTheNextCycleOffersItAgainWithItsOwnCopy) {
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  services_->shown[0].answer(false);  // "Later"
  EXPECT_TRUE(services_->installed.empty());
  EXPECT_EQ(services_->shown.size(), 1u) << "no new box before the next cycle";

  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  ASSERT_EQ(services_->shown.size(), 2u);
  EXPECT_EQ(package_requests(), 2) << "the next cycle downloads its own copy";
  // Accepting runs install() once, with exactly the bytes the server sent.
  services_->shown[1].answer(true);
  ASSERT_EQ(services_->installed.size(), 1u);
  EXPECT_EQ(std::string(services_->installed[0].begin(), services_->installed[0].end()), package_);
}

TEST_F(Watcher, WhileAPromptIsOpenCyclesNeitherDownloadNorPromptAgain) {
  // Four cycles with nobody answering: one download, one box.
  ScriptedClock clock(5, [this] { return feed_requests(); });
  // Five waits leave four cycles. Only the first one fetches anything; the other three find the
  // box still unanswered.
  watch_for_updates(services_, clock);
  EXPECT_EQ(clock.log.size(), 5u);
  EXPECT_EQ(services_->shown.size(), 1u);
  EXPECT_EQ(package_requests(), 1);
  EXPECT_EQ(feed_requests(), 1) << "an open box makes a cycle do nothing at all";
}

TEST_F(Watcher, TheNextCycleOffersAgainOnceTheBoxIsAnsweredOrItsAnswerDropped) {
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  // The first box is still unanswered, so this cycle fetches and shows nothing.
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  EXPECT_EQ(services_->shown.size(), 1u);
  EXPECT_EQ(package_requests(), 1);

  // Any answer, here "Later", frees the prompt, so the next cycle fetches and downloads again.
  services_->shown[0].answer(false);  // "Later"
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  EXPECT_EQ(services_->shown.size(), 2u);
  EXPECT_EQ(package_requests(), 2);

  // The box could not be shown: its answer goes without running, and the prompt with it.
  services_->shown.pop_back();
  // Dropping the newest box's callback freed the prompt, so this cycle makes the third download
  // and shows a box again. The count stays at 2 because that entry was popped.
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  EXPECT_EQ(services_->shown.size(), 2u);
  EXPECT_EQ(package_requests(), 3);

  // The first box's answer, run long ago, going now does not close the newer box.
  services_->shown[0].answer = nullptr;
  // Destroying the first box's old callback does not free the prompt of the newest open box, so
  // this cycle downloads nothing.
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  EXPECT_EQ(package_requests(), 3) << "the newest box is still open";
  // Accepting the newest box still reaches install().
  services_->shown[1].answer(true);
  ASSERT_EQ(services_->installed.size(), 1u);
}

TEST_F(Watcher, AFailedInstallShowsExactlyOneUpdateFailedBox) {
  services_->install_result = Error{"/usr/bin: Permission denied"};
  ASSERT_TRUE(run_update_cycle(services_, prompt_));
  // Accepting runs the failing install inside the answer call, so the error box is already
  // recorded when the call returns.
  services_->shown[0].answer(true);
  ASSERT_EQ(services_->shown.size(), 2u);
  const MessageBox& box = services_->shown[1].box;
  EXPECT_EQ(box.title, "Update failed");
  EXPECT_EQ(box.text, "The update could not be installed: /usr/bin: Permission denied");
  EXPECT_EQ(box.kind, MessageKind::error);
  EXPECT_EQ(box.accept_label, "OK");
  EXPECT_TRUE(box.cancel_label.empty()) << "one button";
}

// Each case swaps the feed body and its status, runs one cycle, and checks two things: whether the
// cycle reports success, and that no box was shown. Because no box ever opens, the shared
// `prompt_` stays free from case to case.
TEST_F(Watcher, NothingIsOfferedForOldReleasesOrBadSignatures) {
  const struct {
    std::string name;
    std::string feed;
    int status;
    bool cycle_ok;
  } cases[] = {
      {"same version", feed_for("1.1.1"), 200, true},
      {"pre-release of the same", feed_for("1.1.1-beta"), 200, true},
      {"no update (204)", "", 204, true},
      {"feed 404", feed_for("1.2.0"), 404, false},
      {"feed 500", feed_for("1.2.0"), 500, false},
      {"signed for another version", feed_for("1.3.0"), 200, false},
      {"date without time",
       R"({"version":"1.2.0","pub_date":"2026-12-01","url":"https://e.test/p","signature":"s"})",
       200, false},
  };
  // A cycle that finds nothing to offer still reports success. Only the failing feed statuses, a
  // signature made for another version and a broken feed make it fail.
  for (const auto& c : cases) {
    feed_ = c.feed;
    feed_status_ = c.status;
    EXPECT_EQ(run_update_cycle(services_, prompt_).ok(), c.cycle_ok) << c.name;
    EXPECT_TRUE(services_->shown.empty()) << c.name;
  }
}

TEST_F(Watcher, TheFeedVariableIsReadEveryCycleWithoutFallback) {
  PlainServer plain;
  plain->Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // When set, the variable replaces the configured feed address. A plain-http value fails the
  // cycle before any request, and the configured address is not tried in its place.
  services_->variable = plain.url("/latest.json");  // plain http: the cycle fails
  EXPECT_FALSE(run_update_cycle(services_, prompt_));
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_EQ(feed_requests(), 0) << "no fallback to the configured address";

  // Values that are not absolute URLs are ignored, so each of these three cycles reads the
  // configured feed and shows a box.
  for (const char* unusable : {"", "not a url", "/desktop/latest.json"}) {
    services_->variable = unusable;  // the configured address is used
    EXPECT_TRUE(run_update_cycle(services_, prompt_)) << unusable;
    ASSERT_FALSE(services_->shown.empty()) << unusable;
    services_->shown.back().answer(false);  // "Later", so the next cycle asks the feed again
  }
  EXPECT_EQ(feed_requests(), 3);

  (*server_)->Get("/other/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed_for("1.1.1"), "application/json");
  });
  services_->variable = server_->url("/other/latest.json");
  // Cleared so that the emptiness check below sees only this cycle's boxes.
  services_->shown.clear();
  EXPECT_TRUE(run_update_cycle(services_, prompt_));
  EXPECT_TRUE(services_->shown.empty()) << "the variable's feed (1.1.1) was the one read";
  EXPECT_EQ(feed_requests(), 3);
}

// The program file starts out executable with old content. Two updates that fail verification must
// leave it untouched, and the good one must replace its content.
TEST_F(Watcher, InstallingALinuxPackageVerifiesAgainAndReplacesTheProgram) {
  fs::path program = dir_ / "dayfold";
  write_file(program, "the old program");
  chmod(program.c_str(), 0755);
  auto key = update::parse_public_key_file(key_.public_text());
  ASSERT_TRUE(key);
  // The offer's url is left empty: installing works from the package bytes and key held in the
  // update itself.
  PendingUpdate good{{"1.2.0", "", signature_}, update::testing::bytes_of(package_), key.value()};

  PendingUpdate tampered = good;
  // Flipping the lowest bit of the last byte is enough to break the signature.
  tampered.package.back() ^= 1;
  EXPECT_FALSE(install_linux_package(tampered, program));
  PendingUpdate other_version = good;
  // The signature was made for 1.2.0, so the same bytes offered as 1.3.0 must also be refused.
  other_version.offer.version = "1.3.0";
  EXPECT_FALSE(install_linux_package(other_version, program));
  EXPECT_EQ(read_file(program), "the old program");

  auto installed = install_linux_package(good, program);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(program),
            "\x7f"
            "ELF the new program");
}

}  // namespace
}  // namespace dayfold

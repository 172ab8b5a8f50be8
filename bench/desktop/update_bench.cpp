// Self-update benchmark: verifying a large package in memory against `minisign -V` on the same
// file, and the whole update cycle (feed, download over loopback HTTPS, verify) against the
// bare download of the same package. Prints medians and ratios measured in the same run, and
// each goal as met or missed; exits non-zero only when the benchmark cannot run.
// Usage: dayfold-update-bench [--size MB] [--runs N]   (run it through bench/desktop/update.sh)
#include <httplib.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/update/minisign.hpp"
#include "core/update/updater.hpp"
#include "test_tools.hpp"

namespace fs = std::filesystem;
using namespace dayfold::update;
using dayfold::update::testing::base64;
using dayfold::update::testing::read_file;
using dayfold::update::testing::run;
using Clock = std::chrono::steady_clock;

namespace {

// Every failure, whether setup, a tool or a run, ends here with status 1; the normal path always
// returns 0, whether goals are met or missed.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "update-bench: %s\n", why.c_str());
  std::exit(1);
}

// Median wall time of `runs` calls, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorts and takes index size/2, which is the upper middle value for an even count. With 9 runs
  // it takes index 4, the fifth fastest. The check on `runs` in main keeps `times` from being
  // empty.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 50;
  int runs = 9;
  // Flags are read in pairs. A last flag without a value is ignored, and unknown flags are
  // skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    // A value that is not a number gives 0 here, which the check below turns into the usage
    // message.
    if (flag == "--size") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (megabytes == 0 || runs < 1) die("usage: dayfold-update-bench [--size MB] [--runs N]");

  const dayfold::update::testing::ScratchDir scratch;
  if (scratch.path().empty()) die("no scratch folder");
  const fs::path& dir = scratch.path();

  // A package of incompressible bytes, a key pair and a prehashed signature by minisign.
  std::string package(megabytes << 20, '\0');
  // The fixed seed gives the same package bytes on every run.
  std::mt19937_64 random(42);
  // The loop fills whole 8-byte words. Since the size is MB shifted by 20, it is a multiple of 8,
  // so every byte is written.
  for (size_t i = 0; i + 8 <= package.size(); i += 8) {
    std::uint64_t v = random();
    std::memcpy(package.data() + i, &v, 8);
  }
  const fs::path package_file = dir / "package.zip", sig = dir / "package.zip.minisig";
  // The package must be on disk before minisign signs it and before `minisign -V` reads it.
  std::ofstream(package_file, std::ios::binary) << package;
  if (run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s",
           (dir / "k.key").string()}) != 0 ||
      run({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", package_file.string(), "-x",
           sig.string(), "-t", "version:1.2.0"}) != 0) {
    die("minisign could not make a key or sign (is it installed? scripts/setup)");
  }
  // The same base64 signature goes into the local offer and into the served feed, so both parts
  // verify the one signature.
  const std::string signature_b64 = base64(read_file(sig));
  auto key = parse_public_key_file(read_file(dir / "k.pub"));
  if (!key) die(key.error().message);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                            package.size());
  const UpdateOffer local_offer{"1.2.0", "", signature_b64};

  std::printf("package: %zu MB, %d runs each, medians\n\n", megabytes, runs);

  // 1. Verification: in memory here, the file with the minisign program.
  double ours = median_ms(runs, [&] {
    if (!verify_package(key.value(), local_offer, bytes)) die("verification failed");
  });
  double theirs = median_ms(runs, [&] {
    if (run({"minisign", "-V", "-q", "-p", (dir / "k.pub").string(), "-m", package_file.string(),
             "-x", sig.string()}) != 0) {
      die("minisign -V refused the package");
    }
  });
  std::printf("verify (libsodium, in memory)   %9.1f ms\n", ours);
  std::printf("minisign -V (same file)         %9.1f ms\n", theirs);
  // The ratio is ours over theirs. For example, 120 ms against 100 ms gives 1.20x, which still
  // counts as met.
  std::printf("ratio                           %9.2fx   (goal <= 1.20x: %s)\n\n", ours / theirs,
              ours / theirs <= 1.2 ? "met" : "missed");

  // 2. The update cycle against the bare download, over loopback HTTPS.
  const fs::path ca_key = dir / "ca.key", ca = dir / "ca.pem", csr = dir / "s.csr",
                 cert = dir / "s.pem", skey = dir / "s.key", ext = dir / "s.ext";
  // The subjectAltName of localhost matches the host in `base`, so the client can check the server
  // certificate against the throwaway CA given in `ca_file`.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n";
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", ca_key.string(), "-out", ca.string(), "-days", "1", "-subj",
           "/CN=bench CA"}) != 0 ||
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", skey.string(), "-out", csr.string(), "-subj", "/CN=localhost"}) != 0 ||
      run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey",
           ca_key.string(), "-CAcreateserial", "-out", cert.string(), "-days", "1", "-extfile",
           ext.string()}) != 0) {
    die("openssl could not make the test certificates");
  }
  httplib::SSLServer server(cert.c_str(), skey.c_str());
  // Without TCP_NODELAY each small answer waits out the client's delayed acknowledgement.
  server.set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  // The server binds to any free port on 127.0.0.1. The URLs still say "localhost", the name in
  // the certificate.
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "https://localhost:" + std::to_string(port);
  const std::string feed = R"({"version":"1.2.0","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                           R"("linux-x86_64-zip":{"url":")" +
                           base + R"(/package.zip","signature":")" + signature_b64 + R"("}}})";
  // The handlers capture `feed` and `package` by reference. Both outlive the server, which is
  // stopped before main returns.
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed, "application/json");
  });
  server.Get("/package.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  // The server listens on its own thread. The spin below keeps the first request from racing the
  // start.
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  UpdaterSettings settings;
  settings.endpoints = {base + "/latest.json"};
  settings.pubkey = base64(read_file(dir / "k.pub"));
  // This version is older than the feed's 1.2.0, so the check is expected to return an offer. The
  // cycle dies if it returns none.
  settings.running_version = "1.1.1";
  settings.system = System::linux;
  settings.http.ca_file = ca.string();

  // The bare download is a plain GET with the same HTTP settings as the updater. Only the body
  // size is checked.
  auto bare_download = [&] {
    auto answer = http_get(base + "/package.zip", "application/octet-stream", settings.http);
    if (!answer || answer.value().body.size() != package.size()) die("the bare download failed");
  };
  auto whole_cycle = [&] {
    // A new updater is built on every run, so each cycle starts from the builder.
    auto updater = UpdaterBuilder(settings).build();
    if (!updater) die(updater.error().message);
    auto offer = updater.value().check();
    if (!offer || !offer.value()) die("the feed offered nothing");
    auto downloaded = updater.value().download(*offer.value());
    if (!downloaded) die(downloaded.error().message);
  };
  // Alternated, so that drift in the machine's load falls on both alike.
  auto feed_only = [&] {
    auto updater = UpdaterBuilder(settings).build();
    if (!updater || !updater.value().check()) die("the feed check failed");
  };
  std::vector<double> bare_times, cycle_times, feed_times;
  // Each round times one call of each kind; median_ms with 1 run only times that call. The three
  // series are kept apart and their medians taken separately.
  for (int i = 0; i < runs; ++i) {
    bare_times.push_back(median_ms(1, bare_download));
    cycle_times.push_back(median_ms(1, whole_cycle));
    feed_times.push_back(median_ms(1, feed_only));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double bare = median(bare_times), cycle = median(cycle_times), feed_ms = median(feed_times);
  // The server must be stopped before the join, or listen_after_bind would not return.
  server.stop();
  listener.join();
  std::printf("bare download (loopback https)  %9.1f ms\n", bare);
  std::printf("cycle: feed, download, verify   %9.1f ms\n", cycle);
  std::printf("  of which the feed request      %9.1f ms\n", feed_ms);
  // The added share is relative to the bare download. For example, a bare download of 200 ms and a
  // cycle of 215 ms give 7.5 %, which counts as met.
  const double added = (cycle - bare) / bare * 100.0;
  std::printf("added by the cycle              %9.1f %%   (goal <= 10 %%: %s)\n", added,
              added <= 10.0 ? "met" : "missed");
  // Verifying is estimated by taking away the feed and bare medians. Because those come from
  // separate calls, this figure is only approximate and can come out below zero.
  std::printf("added by verifying alone        %9.1f %%\n",
              (cycle - feed_ms - bare) / bare * 100.0);
  return 0;
}

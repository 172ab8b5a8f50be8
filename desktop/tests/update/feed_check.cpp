// Reads a published release as this program would: the feed, the package named for this
// system, its signature and what the package holds. Used by the publishing test.
// Usage: dayfold-feed-check FEED PUBLIC_KEY_FILE PACKAGE RUNNING_VERSION
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/update/feed.hpp"
#include "core/update/minisign.hpp"
#include "core/update/package.hpp"
#include "core/update/updater.hpp"

namespace {

// Runs the update path once from the command line: it reads the feed, the public key file and the
// package, and requires the feed to offer, for the Linux target keys, a version newer than the one
// given. The offer comes first because verify_package checks the package against it, and opening
// follows only a passed signature check. The first failure prints a reason to stderr and exits
// with status 1. On success it prints the offered version and address.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returning 1 lets main hand the result straight back as its exit status.
int fail(const std::string& why) {
  std::fprintf(stderr, "feed-check: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dayfold::update;
  if (argc != 5) return fail("usage: dayfold-feed-check FEED PUBLIC_KEY PACKAGE RUNNING_VERSION");
  auto feed = parse_feed(read_file(argv[1]));
  if (!feed) return fail("the feed is refused: " + feed.error().message);
  auto running = parse_version(argv[4]);
  if (!running) return fail("not a version: " + std::string(argv[4]));
  auto offer = offer_from_feed(feed.value(), *running, target_keys(System::linux));
  if (!offer) return fail("no offer: " + offer.error().message);
  // An ok result holding no offer means the feed is not newer, which this check treats as failure.
  if (!offer.value()) return fail("the feed offers nothing newer than " + std::string(argv[4]));
  auto key = parse_public_key_file(read_file(argv[2]));
  if (!key) return fail("the public key is refused: " + key.error().message);
  std::string package = read_file(argv[3]);
  // The span views the string's bytes without copying, so package must outlive every use of bytes
  // below.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                      package.size());
  if (auto ok = verify_package(key.value(), *offer.value(), bytes); !ok) {
    return fail("the package is refused: " + ok.error().message);
  }
  auto opened = open_package(bytes, System::linux);
  if (!opened) return fail("the package cannot be opened: " + opened.error().message);
  // The version is the offer's own text, which drops a leading "v" written in the feed.
  std::printf("%s %s\n", offer.value()->version.c_str(), offer.value()->url.c_str());
  return 0;
}

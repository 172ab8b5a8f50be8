// The self-update service without a toolkit: built fresh for every cycle from the settings,
// it checks the feed addresses in order and downloads and verifies the offered package.
// Installing and asking the user belong to the program around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "feed.hpp"
#include "http.hpp"
#include "minisign.hpp"
#include "result.hpp"
#include "targets.hpp"

namespace dayfold::update {

// The largest release feed read. A feed is a few hundred bytes of JSON (its notes a few
// lines); a larger answer is refused while it arrives, so a wrong or hostile address cannot
// make the program hold the package's allowance for a document.
inline constexpr std::size_t kFeedMaxBytes = 1u << 20;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string running_version;         // the program's own version
  System system = kThisSystem;
  HttpOptions http;                    // the package's download; the feed's, but for its cap
  std::size_t feed_max_bytes = kFeedMaxBytes;
};

// The feed address that DAYFOLD_UPDATE_URL names: its value when it is set, valid UTF-8 and
// an absolute URL; nullopt (keep the configured address) otherwise. `value` is the raw
// variable, nullptr when unset. The scheme is not judged here.
std::optional<std::string> feed_address_override(const char* value);

// Checks a downloaded package: a valid signature by `key` over exactly these bytes, with a
// valid trusted comment that passes the signed-version rule for `offer.version`.
Status verify_package(const PublicKey& key, const UpdateOffer& offer,
                      std::span<const std::uint8_t> package);

class Updater {
 public:
  // Asks each feed address in order (Accept: application/json); the first valid feed ends
  // the loop, a 204 ends it with no update. nullopt: nothing newer for this program.
  Result<std::optional<UpdateOffer>> check() const;

  // GETs the package (Accept: application/octet-stream) and verifies it.
  Result<std::vector<std::uint8_t>> download(const UpdateOffer& offer) const;

  const PublicKey& key() const { return key_; }

 private:
  friend class UpdaterBuilder;
  Updater(UpdaterSettings settings, PublicKey key, Version running)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}
  UpdaterSettings settings_;
  PublicKey key_;
  Version running_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}
  // Replaces the whole list of feed addresses; fails, changing nothing, when an address's
  // scheme is not "https".
  Status set_endpoints(std::vector<std::string> endpoints);
  // Fails when there is no feed address, or the key or running version cannot be read.
  Result<Updater> build() const;

 private:
  UpdaterSettings settings_;
};

}  // namespace dayfold::update

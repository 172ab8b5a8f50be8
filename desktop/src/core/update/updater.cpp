// Feed check and verified download. Each failure carries a sentence for the one place that
// ever shows it (the install failure box); a cycle drops them.
#include "updater.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "signed_version.hpp"
#include "version.hpp"

namespace dayfold::update {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // Reads one sequence per step. The lead byte gives the length and the first payload bits, and
  // each continuation byte must be 10xxxxxx and adds six more bits.
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u;
    } else {
      // A stray continuation byte, or a lead of 0xF8 or above, is refused.
      return false;
    }
    // A sequence cut short by the end of the text is invalid.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // kMin is indexed by sequence length; a smaller code point is an overlong form. For example,
    // C0 80 decodes to 0 with length 2, which is below 0x80 and so refused.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool has_https_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon != 5) return false;
  std::string scheme(url.substr(0, 5));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "https";
}

std::span<const std::uint8_t> as_bytes(const std::vector<std::uint8_t>& v) {
  return v;
}

// Hashes a download on a thread of its own while it arrives: the receiving thread only
// copies pieces into 1 MiB batches, so hashing a large package overlaps the transfer instead
// of adding to it. finish() hands over the last batch and waits for the hash.
class BackgroundHash {
 public:
  BackgroundHash() : worker_([this] { work(); }) {}
  // If finish() was never called, for instance when the download failed, the worker is still
  // joined here, so the thread never outlives the object; its hash is discarded.
  ~BackgroundHash() {
    if (worker_.joinable()) (void)finish();
  }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // Runs on the receiving thread, and pieces only accumulate until the batch reaches kBatch. A
  // stream of 64 KiB pieces, for example, hands over once every 16 pieces.
  void add(std::span<const std::uint8_t> piece) {
    batch_.insert(batch_.end(), piece.begin(), piece.end());
    if (batch_.size() >= kBatch) hand_over();
  }

  // Call at most once, since it joins the worker. It flushes the partial batch, sets done_ and
  // waits, so the result covers every byte given to add().
  std::array<std::uint8_t, 64> finish() {
    hand_over();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    worker_.join();
    return hash_.final();
  }

 private:
  static constexpr size_t kBatch = 1 << 20;

  // The batch moves out under the lock and is replaced with fresh storage that has some room above
  // kBatch for the piece that crosses the threshold.
  void hand_over() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch_));
    }
    ready_.notify_one();
    batch_ = {};
    batch_.reserve(kBatch + (16 << 10));
  }

  // Sleeps until a batch arrives or finish() sets done_. Batches queued before done_ are still
  // hashed, because the loop exits only when the queue is empty. Hashing runs outside the lock, so
  // hand_over waits only for the queue push.
  void work() {
    while (true) {
      std::vector<std::uint8_t> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;  // done, and nothing left
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      hash_.update(next);
    }
  }

  MessageHash hash_;
  std::vector<std::uint8_t> batch_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool done_ = false;
  std::thread worker_;  // last: it starts once everything above exists
};

}  // namespace

std::optional<std::string> feed_address_override(const char* value) {
  // The tests run in order, so a null value is never dereferenced; empty, ill-formed or relative
  // values also give nullopt.
  if (!value || !*value || !valid_utf8(value) || !is_absolute_url(value)) return std::nullopt;
  return std::string(value);
}

Status verify_package(const PublicKey& key, const UpdateOffer& offer,
                      std::span<const std::uint8_t> package) {
  // The signature is checked first; the version rule then runs on the trusted comment that this
  // check returns.
  auto trusted_comment = verify_base64(key, offer.signature, package);
  if (!trusted_comment) return trusted_comment.error();
  return check_signed_version(trusted_comment.value(), offer.version);
}

Status UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
  for (const auto& url : endpoints) {
    if (!has_https_scheme(url)) return Error{"the feed address is not an https address: " + url};
  }
  settings_.endpoints = std::move(endpoints);
  return Ok{};
}

Result<Updater> UpdaterBuilder::build() const {
  // Settings are checked in order: addresses, then key, then running version. The first failure
  // ends the build.
  if (settings_.endpoints.empty()) return Error{"there is no feed address"};
  auto key = parse_public_key_base64(settings_.pubkey);
  if (!key) return Error{"the update key cannot be read: " + key.error().message};
  auto running = parse_version(settings_.running_version);
  if (!running) return Error{"the program's version is not a version"};
  return Updater(settings_, key.value(), std::move(*running));
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  HttpOptions feed_http = settings_.http;
  // The feed's cap is the smaller of the download allowance and feed_max_bytes, so a lower
  // download allowance also caps the feed.
  feed_http.max_bytes = std::min(feed_http.max_bytes, settings_.feed_max_bytes);
  // Each failing address adds its reason, joined with "; ". The list is reported only when no
  // address gives a feed.
  std::string failures;
  for (const auto& url : settings_.endpoints) {
    auto answer = http_get(url, "application/json", feed_http);
    if (!answer) {
      failures += (failures.empty() ? "" : "; ") + answer.error().message;
      continue;
    }
    const auto& body = answer.value().body;
    auto feed =
        read_feed_answer(answer.value().status,
                         std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!feed) {
      failures += (failures.empty() ? "" : "; ") + url + ": " + feed.error().message;
      continue;
    }
    if (!feed.value()) return std::optional<UpdateOffer>{};  // 204: nothing to offer
    // The first readable feed decides. An error from offer_from_feed is returned as it is; later
    // addresses are not asked.
    return offer_from_feed(*feed.value(), running_, target_keys(settings_.system));
  }
  return Error{"no feed address gave a release feed: " + failures};
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateOffer& offer) const {
  // The signature is decoded and parsed before any download, so a malformed signature costs no
  // transfer.
  auto signature_file = decode_base64(offer.signature);
  if (!signature_file) return Error{"the signature is not valid Base64 text"};
  auto signature = parse_signature(signature_file.value());
  if (!signature) return signature.error();
  // The prehashed algorithm's hash is taken while the bytes arrive, so verifying a large
  // package adds next to nothing once the download has ended.
  std::optional<BackgroundHash> hash;
  BodyObserver observer;
  // Only prehashed signatures hash while the bytes arrive. Otherwise the observer stays empty and
  // the whole body is verified after the download.
  if (signature.value().prehashed) {
    hash.emplace();
    observer = [&hash](std::span<const std::uint8_t> piece) { hash->add(piece); };
  }
  // The observer holds `hash` by reference. It runs only inside http_get, while `hash` is still
  // alive.
  auto answer = http_get(offer.url, "application/octet-stream", settings_.http, observer);
  if (!answer) return answer.error();
  std::optional<std::array<std::uint8_t, 64>> digest;
  // finish() runs before the status check, so the worker is joined on every path from here; when
  // http_get fails, the destructor joins it instead.
  if (hash) digest = hash->finish();
  if (answer.value().status < 200 || answer.value().status > 299) {
    return Error{"the package download answered with status " +
                 std::to_string(answer.value().status)};
  }
  // digest is set exactly when prehashed is true, because both follow from the same test above.
  auto trusted_comment = signature.value().prehashed
                             ? verify_hash(key_, signature.value(), *digest)
                             : verify(key_, signature.value(), as_bytes(answer.value().body));
  if (!trusted_comment) return trusted_comment.error();
  if (auto ok = check_signed_version(trusted_comment.value(), offer.version); !ok) {
    return ok.error();
  }
  // The body is moved out rather than copied.
  return std::move(answer.value().body);
}

}  // namespace dayfold::update

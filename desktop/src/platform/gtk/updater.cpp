// The update component: it holds the update settings of the configuration for the watcher.
// Checking, downloading and installing are the watcher's work.
#include "gtk_host.hpp"

namespace dayfold {
namespace {

class Updater final : public Component {
 public:
  std::string_view name() const override { return "updater"; }
  Status init(Host& host) override {
    const auto& settings = host.context().updater;
    if (settings.endpoints.empty() || settings.pubkey.empty()) {
      return Error{"the update settings have no feed or no public key"};
    }
    return Ok{};
  }
};

}  // namespace

std::unique_ptr<Component> make_updater() {
  return std::make_unique<Updater>();
}

}  // namespace dayfold

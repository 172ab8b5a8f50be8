// The update watcher and its cycle. A cycle builds a new updater, reads DAYFOLD_UPDATE_URL
// again and downloads again; the one thing the watcher keeps between cycles is whether its
// last "Update ready" box is still open, and while it is, a cycle does nothing.
#include "update_watcher.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "../core/config.hpp"
#include "../core/update/package.hpp"
#include "../core/update/replace.hpp"

namespace dayfold {
namespace {

class SystemClock final : public UpdateClock {
 public:
  bool wait(std::uint64_t seconds) override {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return true;
  }
};

#ifdef DAYFOLD_UPDATE_TEST_CLOCK
// Only in builds made for the end-to-end test: each wait is announced as "wait N" in the
// file "asks" of the folder that DAYFOLD_UPDATE_TEST_CLOCK names, and ends when the test
// writes a line into the named pipe "ticks" there.
class DrivenClock final : public UpdateClock {
 public:
  explicit DrivenClock(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool wait(std::uint64_t seconds) override {
    std::ofstream(folder_ / "asks", std::ios::app) << "wait " << seconds << std::endl;
    // A reader that opens while the last tick's writer is still closing sees only the end
    // of that tick; it opens again until a line of its own arrives.
    while (true) {
      std::ifstream ticks(folder_ / "ticks");
      std::string line;
      if (!ticks) return false;
      if (std::getline(ticks, line)) return true;
    }
  }

 private:
  std::filesystem::path folder_;
};
#endif

std::mutex restart_mutex;
std::optional<std::filesystem::path> restart_program;

// The program's services: settings from the build-time configuration, boxes and the end of
// the program from the host.
class HostUpdateServices final : public UpdateServices {
 public:
  explicit HostUpdateServices(Host& host) : host_(host) {}

  update::UpdaterSettings settings() override {
    update::UpdaterSettings s;
    for (auto endpoint : host_.context().updater.endpoints) s.endpoints.emplace_back(endpoint);
    s.pubkey = std::string(host_.context().updater.pubkey);
    s.running_version = std::string(config::kVersion);
    return s;
  }

  std::optional<std::string> feed_variable() override {
    const char* value = std::getenv(kUpdateUrlVariable);
    if (!value) return std::nullopt;
    return std::string(value);
  }

  void show(MessageBox box, std::function<void(bool)> answer) override {
    if (Dialogs* dialogs = host_.dialogs()) dialogs->message(std::move(box), std::move(answer));
  }

  Status install(const PendingUpdate& update) override {
    if constexpr (update::kThisSystem != update::System::linux) {
      return Error{"this system's installer is not part of this build"};
    }
    auto program = update::running_program();
    if (!program) return program.error();
    if (auto installed = install_linux_package(update, program.value()); !installed) {
      return installed;
    }
    request_restart(program.value());
    host_.exit(0);
    return Ok{};
  }

 private:
  Host& host_;
};

}  // namespace

std::unique_ptr<UpdateClock> make_system_clock() {
#ifdef DAYFOLD_UPDATE_TEST_CLOCK
  if (const char* folder = std::getenv("DAYFOLD_UPDATE_TEST_CLOCK")) {
    return std::make_unique<DrivenClock>(folder);
  }
#endif
  return std::make_unique<SystemClock>();
}

MessageBox update_ready_box(const std::string& version) {
  MessageBox box;
  box.title = "Update ready";
  box.text = "Dayfold " + version +
             " is ready to install. Your entries are kept.\n\nRestart now to finish updating?";
  box.kind = MessageKind::info;
  box.accept_label = "Restart Now";
  box.cancel_label = "Later";
  return box;
}

MessageBox update_failed_box(const std::string& error) {
  MessageBox box;
  box.title = "Update failed";
  box.text = "The update could not be installed: " + error;
  box.kind = MessageKind::error;
  box.accept_label = "OK";
  return box;
}

bool UpdatePrompt::open() const {
  return open_->load() != 0;
}

void UpdatePrompt::Mark::answered() {
  std::uint64_t mine = id_;
  open_->compare_exchange_strong(mine, 0);  // a later box, if one is open, stays open
}

std::shared_ptr<UpdatePrompt::Mark> UpdatePrompt::mark_open() {
  const std::uint64_t id = ++last_id_;
  open_->store(id);
  return std::make_shared<Mark>(open_, id);
}

Status run_update_cycle(const std::shared_ptr<UpdateServices>& services, UpdatePrompt& prompt) {
  if (prompt.open()) return Ok{};  // the open box already offers a verified copy
  update::UpdaterBuilder builder(services->settings());
  auto variable = services->feed_variable();
  if (auto address = update::feed_address_override(variable ? variable->c_str() : nullptr)) {
    // No fallback: an address that is not https fails this cycle.
    if (auto replaced = builder.set_endpoints({*address}); !replaced) return replaced;
  }
  auto updater = builder.build();
  if (!updater) return updater.error();
  auto offer = updater.value().check();
  if (!offer) return offer.error();
  if (!offer.value()) return Ok{};
  auto package = updater.value().download(*offer.value());
  if (!package) return package.error();

  auto pending = std::make_shared<PendingUpdate>(
      PendingUpdate{*offer.value(), std::move(package.value()), updater.value().key()});
  std::weak_ptr<UpdateServices> weak = services;
  auto mark = prompt.mark_open();
  services->show(update_ready_box(pending->offer.version), [weak, pending, mark](bool accepted) {
    mark->answered();
    if (auto alive = weak.lock()) answer_update(*alive, *pending, accepted);
  });
  return Ok{};
}

void answer_update(UpdateServices& services, const PendingUpdate& update, bool accepted) {
  if (!accepted) return;
  if (auto installed = services.install(update); !installed) {
    services.show(update_failed_box(installed.error().message), [](bool) {});
  }
}

void watch_for_updates(const std::shared_ptr<UpdateServices>& services, UpdateClock& clock) {
  if (!clock.wait(kFirstUpdateWait)) return;
  UpdatePrompt prompt;
  while (true) {
    (void)run_update_cycle(services, prompt);  // every failure of a cycle is silent
    if (!clock.wait(kUpdatePeriod)) return;
  }
}

Status install_linux_package(const PendingUpdate& update, const std::filesystem::path& program) {
  if (auto verified = update::verify_package(update.key, update.offer, update.package); !verified) {
    return verified;
  }
  auto opened = update::open_package(update.package, update::System::linux);
  if (!opened) return opened.error();
  return update::replace_program(program, opened.value().bytes);
}

void request_restart(std::filesystem::path program) {
  std::lock_guard lock(restart_mutex);
  restart_program = std::move(program);
}

std::optional<std::filesystem::path> take_restart_request() {
  std::lock_guard lock(restart_mutex);
  return std::exchange(restart_program, std::nullopt);
}

void start_update_watcher(Host& host) {
  auto services = std::make_shared<HostUpdateServices>(host);
  try {
    std::thread([services] {
      auto clock = make_system_clock();
      watch_for_updates(services, *clock);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the watcher: the program runs on without update checks.
  }
}

}  // namespace dayfold

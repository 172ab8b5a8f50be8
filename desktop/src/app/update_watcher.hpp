// The update watcher: 15 s after it starts, and then 21,600 s after each cycle has returned,
// it asks the release feed for a newer signed release, downloads and verifies it, and offers
// it in an "Update ready" box. Every failure of a cycle is silent; the only other message is
// the one that says installing failed. The waits come from a clock that tests can drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/update/updater.hpp"
#include "../platform/host.hpp"

namespace dayfold {

inline constexpr std::uint64_t kFirstUpdateWait = 15;  // seconds after the watcher starts
inline constexpr std::uint64_t kUpdatePeriod = 21600;  // seconds after each cycle returns
inline constexpr const char* kUpdateUrlVariable = "DAYFOLD_UPDATE_URL";

// The watcher's waits, in whole seconds.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  // Answers false when the wait could not be made; the watcher then ends.
  virtual bool wait(std::uint64_t seconds) = 0;
};

// Sleeps on the calling thread (the watcher's own).
std::unique_ptr<UpdateClock> make_system_clock();

// What a cycle found, downloaded and verified. The prompt's answer owns it.
struct PendingUpdate {
  update::UpdateOffer offer;
  std::vector<std::uint8_t> package;
  update::PublicKey key;
};

// Everything a cycle needs around the update service; the program's comes from the host.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  // The configured settings (feed address, public key, running version), fresh each time.
  virtual update::UpdaterSettings settings() = 0;
  // DAYFOLD_UPDATE_URL's raw value, nullptr when unset; read at the start of every cycle.
  virtual std::optional<std::string> feed_variable() = 0;
  // Hands the box to the main thread and returns at once; `answer` runs later.
  virtual void show(MessageBox box, std::function<void(bool accepted)> answer) = 0;
  // Installs the update and sets the program on its way to restart as the new version;
  // answers an error, with nothing changed, when it cannot.
  virtual Status install(const PendingUpdate& update) = 0;
};

// Whether the watcher's "Update ready" box still waits for its answer. A cycle that finds it
// open does nothing: that box already offers a verified copy, and another download would hold
// a second whole package in memory for a second box. The box counts as open from when a cycle
// schedules it until its answer runs or is dropped unrun (the box could not be shown).
class UpdatePrompt {
 public:
  bool open() const;

  // Travels with the box's answer; `answered` (or the last copy going) closes the prompt.
  class Mark {
   public:
    Mark(std::shared_ptr<std::atomic<std::uint64_t>> open, std::uint64_t id)
        : open_(std::move(open)), id_(id) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { answered(); }
    void answered();

   private:
    std::shared_ptr<std::atomic<std::uint64_t>> open_;
    std::uint64_t id_;
  };

  // Marks a newly scheduled box as the open one.
  std::shared_ptr<Mark> mark_open();

 private:
  // The number of the open box, 0 when none; shared with the marks, which may outlive this.
  std::shared_ptr<std::atomic<std::uint64_t>> open_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t last_id_ = 0;
};

MessageBox update_ready_box(const std::string& version);
MessageBox update_failed_box(const std::string& error);

// One cycle: nothing while the watcher's prompt is open; else a fresh updater, the feed
// address (DAYFOLD_UPDATE_URL when it names a URL; an address that is not https fails the
// cycle), the check, the download and the prompt. Success means nothing to do or a prompt
// was scheduled.
Status run_update_cycle(const std::shared_ptr<UpdateServices>& services, UpdatePrompt& prompt);

// The prompt's answer: "Later" (or closing the box) drops the update; "Restart Now" installs
// it, and a failure shows one "Update failed" box.
void answer_update(UpdateServices& services, const PendingUpdate& update, bool accepted);

// The watcher's loop: first wait, cycle, period wait, cycle, ...; returns only when the clock
// cannot wait.
void watch_for_updates(const std::shared_ptr<UpdateServices>& services, UpdateClock& clock);

// Installs a verified Linux package: verifies it again, puts the new program in place of
// `program` and starts nothing; the caller restarts.
Status install_linux_package(const PendingUpdate& update, const std::filesystem::path& program);

// The program to start once the event loop has ended, when an update asked for it.
void request_restart(std::filesystem::path program);
std::optional<std::filesystem::path> take_restart_request();

// Starts the watcher on a detached thread of its own, with the host's services.
void start_update_watcher(Host& host);

}  // namespace dayfold

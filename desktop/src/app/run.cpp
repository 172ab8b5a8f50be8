// Start-up order matters: the single-instance guard is registered first so that a second
// start ends before any other component reads a file or any window exists.
#include "run.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "setup.hpp"
#include "update_watcher.hpp"

namespace dayfold {
namespace {

constexpr int kFailedStart = 101;

// Starts `program` with this process's environment and no arguments; nothing waits for it.
void start_program(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "the updated program could not be started: %s\n", path.c_str());
  }
}
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

int run() {
  HostBuilder builder;
  builder.components.push_back(make_single_instance(second_instance));
  builder.components.push_back(make_window_state());
  builder.components.push_back(make_opener());
  builder.components.push_back(make_dialogs());
  builder.components.push_back(make_updater());
  builder.setup = setup;

  std::optional<Result<AppContext>> built;
  auto started = run_on_thread(kContextStack, [&built] { built.emplace(build_app_context()); });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 started.error().message.c_str());
    return kFailedStart;
  }
  if (!built || !built->ok()) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 built ? built->error().message.c_str() : "no context");
    return kFailedStart;
  }

  auto context = std::make_shared<const AppContext>(std::move(built->value()));
  auto bridge = std::make_shared<Bridge>(context, command_dispatcher);
  builder.dispatcher = [bridge](Host& host, PageMessage message) {
    bridge->handle(host, std::move(message));
  };
  // The host keeps the whole context alive through the part it reads.
  auto host = build_host(std::move(builder),
                         std::shared_ptr<const HostContext>(context, &context->host));
  if (!host) {
    std::fprintf(stderr, "error while running Dayfold: %s\n", host.error().message.c_str());
    return kFailedStart;
  }
  int code = host.value()->run();
  // An installed update starts the new program once this one has let go of everything
  // (window state saved, single-instance socket closed), so the new one is the first copy.
  if (auto program = take_restart_request()) {
    host.value().reset();
    start_program(*program);
  }
  return code;
}

}  // namespace dayfold

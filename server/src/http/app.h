// The HTTP application: one httplib server with the site's routes, request logging and a
// clean stop. main.cpp owns flags and signals; tests build an App on a free loopback port.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config.h"

namespace dayfold {

class App {
 public:
  // Prepares the data folder and the routes. Throws std::runtime_error with a readable
  // sentence when the web folder or the data folder cannot be used.
  explicit App(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the listening socket; gives the bound port, or throws std::runtime_error.
  int bind();
  // Serves until stop() is called. Gives false when the server could not run.
  bool run();
  // Safe to call from any thread, also before run().
  void stop();

  // The address to open in a browser, valid after bind().
  std::string address() const;
  const Config& config() const { return config_; }

 private:
  Config config_;
  std::filesystem::path web_root_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
};

// Adds the GET/HEAD routes that serve the site folder; registered last, as the catch-all.
void register_static_routes(httplib::Server& server, const std::filesystem::path& web_root);

}  // namespace dayfold

// A static HTTPS site for the end-to-end update test: serves a folder, writes one line per
// request ("GET /path status") to a log file, and prints its port. A plain-http port beside
// it logs requests too, so the test can show that none was made.
// Usage: dayfold-site-server DIR CERT KEY LOG   (prints "https PORT" and "http PORT")
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dayfold-site-server DIR CERT KEY LOG\n");
    return 2;
  }
  std::mutex log_mutex;
  std::ofstream log(argv[4], std::ios::app);
  auto logger = [&](const char* scheme) {
    return [&, scheme](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard lock(log_mutex);
      log << scheme << " " << req.method << " " << req.path << " " << res.status << std::endl;
    };
  };
  httplib::SSLServer https(argv[2], argv[3]);
  httplib::Server http;
  https.set_mount_point("/", argv[1]);
  http.set_mount_point("/", argv[1]);
  https.set_logger(logger("https"));
  http.set_logger(logger("http"));
  int https_port = https.bind_to_any_port("127.0.0.1");
  int http_port = http.bind_to_any_port("127.0.0.1");
  std::printf("https %d\nhttp %d\n", https_port, http_port);
  std::fflush(stdout);
  std::thread plain([&] { http.listen_after_bind(); });
  https.listen_after_bind();
  plain.join();
}

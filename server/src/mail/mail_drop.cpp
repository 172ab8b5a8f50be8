// Writes messages as .eml files named by time, so that a listing sorts oldest first and old
// ones are found by name.
#include "mail/mail_drop.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace dayfold {
namespace fs = std::filesystem;

MailDrop::MailDrop(fs::path folder, std::string from, const Clock& clock)
    : folder_(std::move(folder)), from_(std::move(from)), clock_(clock) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec)
    throw std::runtime_error("cannot create the mail folder " + folder_.string() + ": " +
                             ec.message());
}

void MailDrop::remove_old_files(std::int64_t now) {
  if (now - last_cleanup_ < 60'000) return;
  last_cleanup_ = now;
  // Names start with the time they were written ("%013lld-…"), by the same clock.
  char oldest[32];
  std::snprintf(oldest, sizeof oldest, "%013lld",
                static_cast<long long>(now - kMailDropLifetimeMs));
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) name.erase(0, 1);  // a temporary file left by a crash
    const bool ours = name.size() > 13 && (name.ends_with(".eml") || name.ends_with(".eml.tmp"));
    if (!ours || name.compare(0, 13, oldest) >= 0) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::string MailDrop::deliver(const Mail& mail) {
  const auto now = clock_.now_ms();
  remove_old_files(now);
  const std::string text = format_message(mail, from_, now);
  // Time, then a running number, so that two mails written in one millisecond still list in
  // the order they were sent; the random part keeps several server processes apart.
  static std::atomic<unsigned> sequence{0};
  char name[64];
  std::snprintf(name, sizeof name, "%013lld-%08x-%08x.eml", static_cast<long long>(now),
                sequence.fetch_add(1), randombytes_random());
  const fs::path target = folder_ / name;
  const fs::path temporary = folder_ / (std::string(".") + name + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string());
  size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(temporary, target, ec);
  if (!ok || ec) {
    fs::remove(temporary, ec);
    throw std::runtime_error("cannot write " + target.string());
  }
  return "written to " + target.string();
}

}  // namespace dayfold

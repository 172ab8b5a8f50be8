// The mail-drop: each message becomes one .eml file in a folder (the default when no SMTP
// server is configured). Files are written whole under a temporary name, then renamed, and
// are readable by the server's user only since they carry codes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mail/mailer.h"

namespace dayfold {

// Files older than this are removed (their codes expired long before): the folder holds at
// most a day of mail, however many codes are asked for.
inline constexpr std::int64_t kMailDropLifetimeMs = 24LL * 60 * 60 * 1000;

class MailDrop final : public Mailer {
 public:
  MailDrop(std::filesystem::path folder, std::string from, const Clock& clock);
  // Also removes the files that have outlived kMailDropLifetimeMs, at most once a minute.
  std::string deliver(const Mail& mail) override;

 private:
  void remove_old_files(std::int64_t now);

  std::filesystem::path folder_;
  std::string from_;
  const Clock& clock_;
  std::int64_t last_cleanup_ = 0;
};

}  // namespace dayfold

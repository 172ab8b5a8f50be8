// The mail-drop: each message becomes one .eml file in a folder (the default when no SMTP
// server is configured). Files are written whole under a temporary name, then renamed, and
// are readable by the server's user only since they carry codes.
#pragma once

#include <filesystem>

#include "mail/mailer.h"

namespace dayfold {

class MailDrop final : public Mailer {
 public:
  MailDrop(std::filesystem::path folder, std::string from, const Clock& clock);
  std::string deliver(const Mail& mail) override;

 private:
  std::filesystem::path folder_;
  std::string from_;
  const Clock& clock_;
};

}  // namespace dayfold

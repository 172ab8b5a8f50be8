// Sends messages through an SMTP server with libcurl. "smtps://" uses TLS from the start;
// "smtp://" requires STARTTLS unless the server is on this machine (a local relay).
// The URL may carry a user and password; it is never logged.
#pragma once

#include "mail/mailer.h"

namespace dayfold {

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from, const Clock& clock);
  std::string deliver(const Mail& mail) override;

 private:
  std::string url_;
  std::string from_;
  const Clock& clock_;
};

// libcurl's process-wide set-up; call once before threads start (main and tests do).
void init_smtp();

}  // namespace dayfold

// One plain-text email and its RFC 5322 form (CRLF line ends, UTF-8 body).
#pragma once

#include <cstdint>
#include <string>

namespace dayfold {

struct Mail {
  std::string to;  // an address the API has checked: no spaces or line breaks
  std::string subject;
  std::string body;  // lines separated by "\n"
  // When set, the mail is worthless this many milliseconds after it was queued (its code has
  // expired) and is dropped instead of delivered late.
  std::int64_t valid_for_ms = 0;
};

// The whole message text: headers (From, To, Subject, Date, Message-ID, MIME) and body.
// `now_ms` gives the Date header; lines of the body that start with "." are dot-stuffed
// only by the SMTP sender, not here.
std::string format_message(const Mail& mail, const std::string& from, std::int64_t now_ms);

// The mail that carries a code for `purpose` ("verify" or "reset").
Mail code_mail(const std::string& to, const std::string& purpose, const std::string& code);

// The bare address of a From value such as "Dayfold <no-reply@example.com>".
std::string bare_address(const std::string& from);

}  // namespace dayfold

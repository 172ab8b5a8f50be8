// Formats the server's emails.
#include "mail/message.h"

#include <sodium.h>

#include <ctime>

namespace dayfold {
namespace {

// RFC 2047 encoded word for a header that is not plain ASCII.
std::string header_text(const std::string& text) {
  bool ascii = true;
  // Any byte outside 0x20 to 0x7E triggers encoding. That covers tabs, line breaks and every byte
  // of a UTF-8 character, so such a byte can never end the header line.
  for (const unsigned char c : text) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) return text;
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  // The buffer sized by sodium_base64_encoded_len includes a byte for the terminating NUL; for 2
  // input bytes it is 5, and the resize keeps the 4 encoded characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return "=?UTF-8?B?" + out + "?=";
}

}  // namespace

std::string bare_address(const std::string& from) {
  // Taking the last brackets keeps a display name that itself holds '<' from being taken as the
  // address. A value without a closing bracket after an opening one is returned whole.
  const auto open = from.rfind('<');
  const auto close = from.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return from.substr(open + 1, close - open - 1);
  }
  return from;
}

std::string format_message(const Mail& mail, const std::string& from, std::int64_t now_ms) {
  // Milliseconds are truncated to whole seconds; the Date is always written in UTC as +0000.
  const std::time_t seconds = static_cast<std::time_t>(now_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  unsigned char id[12];
  // 12 random bytes give 24 hex characters; id_hex has one more byte for sodium_bin2hex's
  // terminator.
  randombytes_buf(id, sizeof id);
  char id_hex[sizeof id * 2 + 1];
  sodium_bin2hex(id_hex, sizeof id_hex, id, sizeof id);
  const std::string from_address = bare_address(from);
  const auto at = from_address.find('@');
  // The domain is what follows the first '@' of the bare From address; with no '@' it is
  // "localhost".
  const std::string domain = at == std::string::npos ? "localhost" : from_address.substr(at + 1);

  std::string out;
  out += "From: " + from + "\r\n";
  out += "To: " + mail.to + "\r\n";
  // Only the subject is encoded; From and To go into the headers as they are given.
  out += "Subject: " + header_text(mail.subject) + "\r\n";
  out += std::string("Date: ") + date + "\r\n";
  out += std::string("Message-ID: <") + id_hex + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  // Each "\n" of the body becomes "\r\n", for example "a\nb" becomes "a\r\nb".
  for (const char c : mail.body) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  // With an empty body, out already ends with the blank line's CRLF, so nothing is added.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

Mail code_mail(const std::string& to, const std::string& purpose, const std::string& code) {
  Mail mail;
  mail.to = to;
  // Any purpose other than "reset" gets the confirmation mail.
  if (purpose == "reset") {
    mail.subject = "Your Dayfold password reset code";
    mail.body = "Your code to set a new Dayfold password is " + code +
                ".\n\nIt is valid for 15 minutes. If you did not ask for it, ignore this email: "
                "your password stays as it is.\n";
  } else {
    mail.subject = "Your Dayfold confirmation code";
    mail.body = "Your code to confirm your Dayfold account is " + code +
                ".\n\nIt is valid for 15 minutes. If you did not create an account, ignore this "
                "email.\n";
  }
  return mail;
}

}  // namespace dayfold

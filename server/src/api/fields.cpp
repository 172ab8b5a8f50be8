// Field checks of the account calls.
#include "api/fields.h"

#include "api/account_limits.h"
#include "api/errors.h"

namespace dayfold {

// Gives "" when the text is all blanks; otherwise "  ab \n" has first 2 and last 3, giving "ab".
std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "é", bytes C3 A9, counts as one.
size_t count_characters(const std::string& text) {
  size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string text_field(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end()) throw bad_request(std::string("The field \"") + name + "\" is missing.");
  if (!found->is_string())
    throw bad_request(std::string("The field \"") + name + "\" must be text.");
  std::string text = found->get<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw bad_request(std::string("The field \"") + name + "\" must not hold NUL characters.");
  }
  return text;
}

// Only ASCII letters are lower-cased; bytes of 0x80 and above pass the checks below unchanged.
std::string email_field(const Json& body) {
  std::string email = trim(text_field(body, "email"));
  for (auto& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto at = email.find('@');
  bool ok = !email.empty() && email.size() <= 254 && at != std::string::npos && at > 0 &&
            email.find('@', at + 1) == std::string::npos;
  if (ok) {
    const auto dot = email.rfind('.');
    ok = dot != std::string::npos && dot > at + 1 && dot + 1 < email.size();
  }
  for (const unsigned char c : email)
    ok = ok && c > 0x20 && c != 0x7f && c != '<' && c != '>' && c != ',';
  if (!ok)
    throw bad_request("The email address is not valid. Enter an address like name@example.com.");
  return email;
}

std::string new_password_field(const Json& body) {
  std::string password = text_field(body, "password");
  // Both bounds count bytes and the password is not trimmed, so surrounding spaces count and are
  // kept.
  if (password.size() < kMinPasswordBytes) {
    throw bad_request("Use a password of at least " + std::to_string(kMinPasswordBytes) +
                      " characters.");
  }
  if (password.size() > kMaxPasswordBytes) {
    throw bad_request("The password is too long: use at most " + std::to_string(kMaxPasswordBytes) +
                      " bytes.");
  }
  return password;
}

std::string code_field(const Json& body) {
  const std::string code = trim(text_field(body, "code"));
  bool ok = code.size() == 6;
  for (const char c : code) ok = ok && c >= '0' && c <= '9';
  if (!ok) throw bad_request("The code must be the 6 digits from the email.");
  return code;
}

std::string device_key_field(const Json& body) {
  const auto found = body.find("deviceKey");
  // Missing or null gives ""; any other non-string value is refused by text_field.
  if (found == body.end() || found->is_null()) return "";
  return text_field(body, "deviceKey");
}

std::string device_field(const Json& body) {
  const std::string device = trim(text_field(body, "device"));
  // Checked after trimming; an empty label passes.
  if (count_characters(device) > 100)
    throw bad_request("The device label is too long: use at most 100 characters.");
  return device;
}

std::string name_field(const Json& body) {
  const std::string name = trim(text_field(body, "name"));
  if (count_characters(name) > 100)
    throw bad_request("The name is too long: use at most 100 characters.");
  return name;
}

}  // namespace dayfold

// Reading the fields of an API request body, with one readable sentence per mistake
// (which field, what is wrong). All checks throw ApiError 400.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace dayfold {

using Json = nlohmann::ordered_json;

// The text field `name`; refuses a missing field or one of another type.
std::string text_field(const Json& body, const char* name);

// Email addresses are trimmed and lower-cased (ASCII letters); the result must look like
// name@domain.tld, without spaces or control characters, at most 254 bytes.
std::string email_field(const Json& body);
// New passwords: kMinPasswordBytes to kMaxPasswordBytes bytes, taken as typed.
std::string new_password_field(const Json& body);
// A 6-digit code, blanks around it ignored.
std::string code_field(const Json& body);
// The device label of a sign-in: trimmed, at most 100 characters.
std::string device_field(const Json& body);
// The device key a login shows (optional): empty when missing or null.
std::string device_key_field(const Json& body);
// The account's name at registration: trimmed, may be empty, at most 100 characters.
std::string name_field(const Json& body);

// Counts Unicode code points of valid UTF-8 text.
size_t count_characters(const std::string& text);
std::string trim(const std::string& text);

}  // namespace dayfold

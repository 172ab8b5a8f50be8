// Requests and answers as the routes see them.
#include "http/message.h"

#include <algorithm>
#include <cctype>

namespace dayfold {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past b. tolower takes unsigned char values
  // because a negative char is undefined behaviour there.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  // With duplicate names, the first in list order wins.
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  const auto* value = find_header(headers, name);
  // An absent header and an empty one both give ""; has_header tells them apart.
  return value ? *value : std::string();
}

bool Request::has_header(std::string_view name) const {
  return find_header(headers, name) != nullptr;
}

void Response::set_header(std::string name, std::string value) {
  // Every header of that name is removed, in any case, before the new one is appended, so exactly
  // one remains, at the end.
  std::erase_if(headers, [&](const auto& header) { return equal_ignoring_case(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const auto* value = find_header(headers, name);
  return value ? *value : std::string();
}

Response text_response(int status, std::string body, std::string content_type) {
  Response res;
  res.status = status;
  res.body = std::move(body);
  res.headers.emplace_back("Content-Type", std::move(content_type));
  return res;
}

std::optional<std::string> decode_target_path(std::string_view target) {
  // Query and fragment are cut off before decoding, so an encoded %3F stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    // An escape needs two more characters. "/a%2" ends too soon and gives nothing, while
    // "/a%20b?x" gives "/a b".
    if (i + 2 >= target.size()) return std::nullopt;
    const int high = hex_value(target[i + 1]);
    const int low = hex_value(target[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // '+' is copied as it stands, not turned into a space.
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

}  // namespace dayfold

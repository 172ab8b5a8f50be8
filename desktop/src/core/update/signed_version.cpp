// The signed-version rule over a trusted comment's tab-separated fields.
#include "signed_version.hpp"

#include <string>

#include "version.hpp"

namespace dayfold::update {

// Walks the comment one tab-separated field at a time. Only the first field beginning with
// "version:" is judged; the function returns as soon as it reaches that field.
Status check_signed_version(std::string_view trusted_comment, std::string_view feed_version) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.substr(0, kField.size()) == kField) {
      std::string_view signed_text = strip_leading_v(field.substr(kField.size()));
      std::string_view feed_text = strip_leading_v(feed_version);
      auto signed_version = parse_version(signed_text);
      auto offered = parse_version(feed_text);
      // When both sides parse, they are compared as versions; otherwise their stripped texts must
      // be byte-equal, e.g. "nightly" against "nightly".
      bool same =
          signed_version && offered ? *signed_version == *offered : signed_text == feed_text;
      if (same) return Ok{};
      return Error{"the package was signed for version " + std::string(signed_text) + ", not for " +
                   std::string(feed_text)};
    }
    // The last field was reached without a version field, so nothing is checked.
    if (tab == std::string_view::npos) return Ok{};
    rest.remove_prefix(tab + 1);
  }
}

}  // namespace dayfold::update

// Release versions as the update feed and the signed trusted comment write them: Semantic
// Versioning 2.0.0, with the build metadata kept and used as a last ordering key so that a
// rebuilt release (1.1.1+5) still counts as newer than the one it replaces.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dayfold::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty when none
  std::vector<std::string> build;        // build metadata identifiers; empty when none

  bool operator==(const Version&) const = default;
};

// Removes every leading "v" ("vv1.2.0" becomes "1.2.0"); nothing else is trimmed.
std::string_view strip_leading_v(std::string_view text);

// Parses a strict Semantic Versioning 2.0.0 text (no "v", no spaces, no leading zeros in
// numeric parts or numeric pre-release identifiers, no empty identifiers); nullopt otherwise.
std::optional<Version> parse_version(std::string_view text);

// Writes the version back as text ("1.2.0-rc.1+7").
std::string to_string(const Version& v);

// Precedence by Semantic Versioning, then build metadata as a last key: a version with build
// metadata is greater than the same version without; two build lists compare identifier by
// identifier (numeric by value, numeric before alphanumeric, alphanumeric in ASCII order, a
// longer list greater when the shared part is equal).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace dayfold::update

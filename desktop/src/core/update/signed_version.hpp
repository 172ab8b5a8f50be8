// The signed-version rule: a package's trusted comment may name the version it was signed
// for, and then that version must be the one the feed offers, so a validly signed old
// package cannot be passed off as a newer release.
#pragma once

#include <string_view>

#include "result.hpp"

namespace dayfold::update {

// Takes the first tab-separated field of `trusted_comment` that starts with "version:".
// Its rest and `feed_version`, both without leading "v"s, must name the same version (equal
// in every part, build metadata included) or, when either is not a version, be the same
// bytes. No such field: accepted.
Status check_signed_version(std::string_view trusted_comment, std::string_view feed_version);

}  // namespace dayfold::update

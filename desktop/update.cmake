# The self-update units: feed, versions, target keys, minisign verification, ZIP packages
# and HTTPS on libcurl. They know no toolkit, so they build and test without a display.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

# The public half of the release-signing key: the Base64 text of a minisign public-key file.
# The matching secret key is the maker's and never part of this tree; `scripts/publish
# --new-key` makes a pair, and a release is built with -DDAYFOLD_UPDATE_PUBKEY=<its Base64>.
set(DAYFOLD_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0Q5NkZGOTVERTZCRjdGQwpSV1Q4OTJ2ZWxmK1dmVmNjcXZ1WGZjKzZmQWNVWGpUcGExdEdmQzZCR2IrNEhkVFM1ZmU1bDdrMgo="
    CACHE STRING "Update-signature public key: Base64 of a minisign public-key file")
if(NOT DAYFOLD_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "DAYFOLD_UPDATE_PUBKEY must be the Base64 text of a minisign public-key file")
endif()
set(DAYFOLD_UPDATE_KEY_HPP ${CMAKE_CURRENT_BINARY_DIR}/generated/update_key.hpp)
file(CONFIGURE OUTPUT ${DAYFOLD_UPDATE_KEY_HPP} CONTENT
"// Generated from the DAYFOLD_UPDATE_PUBKEY build setting.
#pragma once
#include <string_view>
namespace dayfold::update {
inline constexpr std::string_view kBuiltInPublicKey = \"@DAYFOLD_UPDATE_PUBKEY@\";
}  // namespace dayfold::update
" @ONLY)

add_library(dayfold-update STATIC
  src/core/update/feed.cpp
  src/core/update/http.cpp
  src/core/update/minisign.cpp
  src/core/update/package.cpp
  src/core/update/signed_version.cpp
  src/core/update/targets.cpp
  src/core/update/updater.cpp
  src/core/update/version.cpp
  src/core/update/zip.cpp)
target_include_directories(dayfold-update PUBLIC src ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(dayfold-update PUBLIC PkgConfig::SODIUM PkgConfig::NLOHMANN CURL::libcurl
                                            ZLIB::ZLIB)

if(DAYFOLD_TESTS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_program(DAYFOLD_MINISIGN minisign)
  find_program(DAYFOLD_OPENSSL openssl)
  add_executable(dayfold-update-tests
    tests/update/feed_test.cpp
    tests/update/http_test.cpp
    tests/update/minisign_test.cpp
    tests/update/package_test.cpp
    tests/update/signed_version_test.cpp
    tests/update/targets_test.cpp
    tests/update/updater_test.cpp
    tests/update/version_test.cpp
    tests/update/zip_test.cpp)
  target_link_libraries(dayfold-update-tests PRIVATE dayfold-update PkgConfig::HTTPLIB
                                                     GTest::gtest_main)
  target_compile_definitions(dayfold-update-tests PRIVATE
    DAYFOLD_MINISIGN="${DAYFOLD_MINISIGN}"
    DAYFOLD_OPENSSL="${DAYFOLD_OPENSSL}")
  gtest_discover_tests(dayfold-update-tests PROPERTIES LABELS desktop)
endif()

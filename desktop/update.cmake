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
# The version the program runs as and compares with the feed; a release build may set it.
set(DAYFOLD_VERSION ${PROJECT_VERSION} CACHE STRING "The desktop program's version")
if(NOT DAYFOLD_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.+-]+)?$")
  message(FATAL_ERROR "DAYFOLD_VERSION must be a Semantic Versioning version such as 1.2.0")
endif()
set(DAYFOLD_UPDATE_SETTINGS_HPP ${CMAKE_CURRENT_BINARY_DIR}/generated/update_settings.hpp)
file(CONFIGURE OUTPUT ${DAYFOLD_UPDATE_SETTINGS_HPP} CONTENT
"// Generated from the DAYFOLD_UPDATE_PUBKEY and DAYFOLD_VERSION build settings.
#pragma once
#include <string_view>
namespace dayfold::update {
inline constexpr std::string_view kBuiltInPublicKey = \"@DAYFOLD_UPDATE_PUBKEY@\";
inline constexpr std::string_view kBuiltVersion = \"@DAYFOLD_VERSION@\";
}  // namespace dayfold::update
" @ONLY)

add_library(dayfold-update STATIC
  src/core/update/feed.cpp
  src/core/update/http.cpp
  src/core/update/minisign.cpp
  src/core/update/package.cpp
  src/core/update/replace.cpp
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
    tests/update/replace_test.cpp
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

# The Debian package for first installs, made by CPack (scripts/publish runs it on a release
# build). It installs the program system-wide; see the README for how such a copy updates.
set(DAYFOLD_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
# Debian sorts "~" before everything, as Semantic Versioning sorts a pre-release.
string(REPLACE "-" "~" DAYFOLD_DEBIAN_VERSION "${DAYFOLD_VERSION}")
string(TIMESTAMP DAYFOLD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${DAYFOLD_PACKAGING}/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  RESULT_VARIABLE DAYFOLD_GZIP_RESULT)
if(NOT DAYFOLD_GZIP_RESULT EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()
install(TARGETS dayfold RUNTIME DESTINATION bin)
install(FILES ${DAYFOLD_PACKAGING}/dayfold.desktop DESTINATION share/applications)
# The bundle icons are the ones the program's configuration names (kBundleIcons, files under
# desktop/icons made by scripts/make-icons); each PNG goes to the icon theme at its pixel size,
# "NxN@2x" at twice N. The page's 512-pixel icon adds the largest size.
set(DAYFOLD_CONFIG_HPP ${CMAKE_CURRENT_SOURCE_DIR}/src/core/config.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DAYFOLD_CONFIG_HPP})
file(READ ${DAYFOLD_CONFIG_HPP} DAYFOLD_CONFIG_TEXT)
if(NOT DAYFOLD_CONFIG_TEXT MATCHES "kBundleIcons = {([^}]*)}")
  message(FATAL_ERROR "no kBundleIcons list in ${DAYFOLD_CONFIG_HPP}")
endif()
string(REGEX MATCHALL [["[^"]+"]] DAYFOLD_BUNDLE_ICONS "${CMAKE_MATCH_1}")
set(DAYFOLD_THEME_ICONS 0)
foreach(icon IN LISTS DAYFOLD_BUNDLE_ICONS)
  string(REPLACE [["]] "" icon "${icon}")
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${icon})
    message(FATAL_ERROR "the bundle icon desktop/${icon} is missing (run scripts/make-icons)")
  endif()
  if(icon MATCHES [[^icons/([0-9]+)x([0-9]+)(@2x)?\.png$]])
    set(icon_width ${CMAKE_MATCH_1})
    set(icon_height ${CMAKE_MATCH_2})
    if(CMAKE_MATCH_3)
      math(EXPR icon_width "${icon_width} * 2")
      math(EXPR icon_height "${icon_height} * 2")
    endif()
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${icon}
            DESTINATION share/icons/hicolor/${icon_width}x${icon_height}/apps RENAME dayfold.png)
    math(EXPR DAYFOLD_THEME_ICONS "${DAYFOLD_THEME_ICONS} + 1")
  endif()
endforeach()
if(DAYFOLD_THEME_ICONS EQUAL 0)
  message(FATAL_ERROR "kBundleIcons names no PNG icon for the icon theme")
endif()
install(FILES ${DAYFOLD_WEB_DIR}/icons/icon-512.png DESTINATION share/icons/hicolor/512x512/apps
        RENAME dayfold.png)
install(FILES ${DAYFOLD_PACKAGING}/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/dayfold)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dayfold)
set(CPACK_PACKAGE_VERSION ${DAYFOLD_DEBIAN_VERSION})
set(CPACK_PACKAGE_VENDOR HALVERN)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daily money in and money out ledger")
set(CPACK_PACKAGE_DESCRIPTION
    "Dayfold records money in, money out and expenses day by day, with books,\nparties and expected payments. It keeps its data on the computer and can\nsync with an optional account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dayfold releases <releases@dayfold.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://dayfold.example/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

if(DAYFOLD_TESTS)
  # scripts/publish end to end, with its own Release build beside this one.
  add_executable(dayfold-feed-check tests/update/feed_check.cpp)
  target_link_libraries(dayfold-feed-check PRIVATE dayfold-update)
  add_executable(dayfold-site-server tests/update/site_server.cpp)
  target_link_libraries(dayfold-site-server PRIVATE PkgConfig::HTTPLIB)
  add_test(NAME publish_makes_a_release_the_program_accepts
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/update/publish_test.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/update-e2e $<TARGET_FILE:dayfold-feed-check>)
  set_tests_properties(publish_makes_a_release_the_program_accepts PROPERTIES
                       LABELS "desktop;gui" TIMEOUT 1200 RUN_SERIAL ON)
  # A published release replacing a running program, under Xvfb with a driven clock.
  add_test(NAME update_reaches_a_running_program_and_replaces_it
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/update/update_e2e_test.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/update-e2e $<TARGET_FILE:dayfold-site-server>)
  set_tests_properties(update_reaches_a_running_program_and_replaces_it PROPERTIES
                       LABELS "desktop;gui" TIMEOUT 1800 RUN_SERIAL ON)
endif()

if(DAYFOLD_TESTS)
  # The self-update benchmark's client (run it through bench/desktop/update.sh).
  add_executable(dayfold-update-bench ${PROJECT_SOURCE_DIR}/bench/desktop/update_bench.cpp)
  target_link_libraries(dayfold-update-bench PRIVATE dayfold-update PkgConfig::HTTPLIB)
  target_include_directories(dayfold-update-bench PRIVATE tests/update)
endif()

# The program's build settings and the update service reach the core and the program logic.
target_include_directories(dayfold-core PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(dayfold-app PUBLIC dayfold-update)

# Only for the end-to-end update test's own build: the watcher's waits are driven by the test.
option(DAYFOLD_UPDATE_TEST_CLOCK "Let a test drive the update watcher's waits (never in releases)" OFF)
if(DAYFOLD_UPDATE_TEST_CLOCK)
  target_compile_definitions(dayfold-app PRIVATE DAYFOLD_UPDATE_TEST_CLOCK)
endif()

if(DAYFOLD_TESTS)
  # The watcher and its cycle, with a clock and services the test drives.
  add_executable(dayfold-update-watcher-tests tests/update/update_watcher_test.cpp)
  target_link_libraries(dayfold-update-watcher-tests PRIVATE dayfold-app PkgConfig::HTTPLIB
                                                             GTest::gtest_main)
  target_compile_definitions(dayfold-update-watcher-tests PRIVATE
    DAYFOLD_MINISIGN="${DAYFOLD_MINISIGN}"
    DAYFOLD_OPENSSL="${DAYFOLD_OPENSSL}")
  gtest_discover_tests(dayfold-update-watcher-tests PROPERTIES LABELS desktop)
endif()

// Package kinds by their leading bytes, and ZIP packages by their entries' names.
#include "package.hpp"

#include <algorithm>
#include <array>

#include "zip.hpp"

namespace dayfold::update {
namespace {

constexpr std::array<std::uint8_t, 8> kOleMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// True when `bytes` is at least as long as `prefix` and begins with it; the length test comes
// first, so std::equal never reads past the end of a short input.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}
// Only the two-byte "MZ" lead is checked, so an empty or one-byte input is not a Windows program.
bool is_windows_program(std::span<const std::uint8_t> b) {
  return b.size() >= 2 && b[0] == 'M' && b[1] == 'Z';
}
// Compares the first eight bytes with kOleMagic; a shorter input fails inside starts_with.
bool is_ole(std::span<const std::uint8_t> b) {
  return starts_with(b, kOleMagic);
}
bool is_elf(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

// Lowers ASCII letters only. Any other byte, including the non-ASCII bytes of a UTF-8 name, passes
// through unchanged, so "SETUP.EXE" becomes "setup.exe".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// Keeps the text after the last '/', so "bin/x64/Setup.exe" gives "Setup.exe"; a name with no
// slash is returned whole.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The leading-byte tests run before the ZIP test, so a bare setup program or installer is taken as
// it is and never listed as an archive.
Result<Installable> open_windows(std::span<const std::uint8_t> package) {
  if (is_windows_program(package)) {
    return Installable{PackageKind::windows_setup, "setup.exe", {package.begin(), package.end()}};
  }
  if (is_ole(package)) {
    return Installable{
        PackageKind::windows_installer, "setup.msi", {package.begin(), package.end()}};
  }
  if (!looks_like_zip(package)) return Error{"the package is neither a setup program nor a ZIP"};
  auto entries = list_zip(package);
  if (!entries) return entries.error();
  // Entries are tried in central-directory order, and the first .exe or .msi ends the search. An
  // entry that fails to extract fails the whole package; the search does not move on to the next
  // entry.
  for (const auto& entry : entries.value()) {
    if (entry.directory) continue;
    std::string name = lower(entry.name);
    bool exe = ends_with(name, ".exe");
    if (!exe && !ends_with(name, ".msi")) continue;
    auto bytes = extract_zip_entry(package, entry);
    if (!bytes) return bytes.error();
    // The kind comes from the extension, not from the entry's bytes. The file name keeps the
    // entry's original case.
    return Installable{exe ? PackageKind::windows_setup : PackageKind::windows_installer,
                       base_name(entry.name), std::move(bytes.value())};
  }
  return Error{"the ZIP package holds no setup program"};
}

Result<Installable> open_linux(std::span<const std::uint8_t> package) {
  if (!looks_like_zip(package)) return Error{"the package is not a ZIP archive"};
  auto entries = list_zip(package);
  if (!entries) return entries.error();
  for (const auto& entry : entries.value()) {
    // Only the base name is compared, and the comparison is exact, so "tools/dayfold" matches but
    // "Dayfold" does not.
    if (entry.directory || base_name(entry.name) != kLinuxExecutable) continue;
    auto bytes = extract_zip_entry(package, entry);
    if (!bytes) return bytes.error();
    // The extracted bytes are checked here: a file named "dayfold" without the ELF lead is
    // refused, not skipped.
    if (!is_elf(bytes.value())) return Error{"the package's \"dayfold\" is not a program"};
    return Installable{PackageKind::linux_executable, kLinuxExecutable, std::move(bytes.value())};
  }
  return Error{"the ZIP package holds no \"dayfold\" program"};
}

}  // namespace

// The trailing return covers a value outside the three enumerators.
const char* to_string(PackageKind kind) {
  switch (kind) {
    case PackageKind::windows_setup:
      return "Windows setup program";
    case PackageKind::windows_installer:
      return "Windows Installer package";
    case PackageKind::linux_executable:
      return "Linux program";
  }
  return "unknown";
}

// Any system other than windows follows the Linux rules.
Result<Installable> open_package(std::span<const std::uint8_t> package, System system) {
  return system == System::windows ? open_windows(package) : open_linux(package);
}

}  // namespace dayfold::update

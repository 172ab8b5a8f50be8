// What an update package holds and how it is installed on each system. Windows takes a setup
// program, a Windows Installer package, or a ZIP holding one of them; Linux takes a ZIP
// holding the `dayfold` executable. Anything else is refused at install time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "targets.hpp"

namespace dayfold::update {

enum class PackageKind {
  windows_setup,      // a Windows program ("MZ"), run as a setup program
  windows_installer,  // an OLE compound file, run by the Windows Installer
  linux_executable,   // the `dayfold` ELF executable, put in place of the running one
};

const char* to_string(PackageKind kind);

struct Installable {
  PackageKind kind;
  std::string name;  // the file name to write it under
  std::vector<std::uint8_t> bytes;
};

// The executable's name inside a Linux update package.
inline constexpr const char* kLinuxExecutable = "dayfold";

// Opens `package` for `system`: for Windows a bare setup program or installer package, or
// the first ZIP entry whose name, in lower case, ends in ".exe" or ".msi"; for Linux the
// first ZIP entry named "dayfold" (in any folder), which must be an ELF executable.
Result<Installable> open_package(std::span<const std::uint8_t> package, System system);

}  // namespace dayfold::update

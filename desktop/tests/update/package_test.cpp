// Package kinds per system: what each accepts, which file it takes, and what it refuses.
#include "core/update/package.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

const std::string kSetup = "MZ\x90\x00 setup program";
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + " installer";
// Split into two literals because a hex escape takes every hex digit that follows, so without the
// split the E would join the escape.
const std::string kElf =
    "\x7f"
    "ELF\x02\x01\x01 program";

// Each case opens one package for one system and expects either a refusal or a kind, the file name
// it is written under and the bytes installed.
TEST(Package, KindsAndTheFileTakenFromEachPackage) {
  ScratchDir dir;
  // A bare Windows package is named setup.exe or setup.msi according to its kind, while a ZIP
  // entry keeps its own name. A Linux entry inside a folder is written as plain dayfold. Between
  // two usable entries, the first in archive order wins, not a preferred kind. On Linux only a ZIP
  // is accepted, and only an entry named exactly dayfold whose contents are a program: Dayfold,
  // dayfold.sh and a shell script named dayfold are all refused.
  const struct {
    std::string name;
    System system;
    std::string package;
    bool ok;
    PackageKind kind;
    std::string file;      // the file name it is written under
    std::string contents;  // what is installed
  } cases[] = {
      {"setup program", System::windows, kSetup, true, PackageKind::windows_setup, "setup.exe",
       kSetup},
      {"installer package", System::windows, kMsi, true, PackageKind::windows_installer,
       "setup.msi", kMsi},
      {"ZIP with a setup program", System::windows,
       make_zip(dir, {{"readme.txt", "r"}, {"Dayfold_1.2.0_x64-setup.exe", kSetup}}), true,
       PackageKind::windows_setup, "Dayfold_1.2.0_x64-setup.exe", kSetup},
      {"ZIP with an installer, upper-case name", System::windows,
       make_zip(dir, {{"DAYFOLD.MSI", kMsi}}), true, PackageKind::windows_installer, "DAYFOLD.MSI",
       kMsi},
      {"ZIP: the first of two is taken", System::windows,
       make_zip(dir, {{"a.msi", kMsi}, {"b.exe", kSetup}}), true, PackageKind::windows_installer,
       "a.msi", kMsi},
      {"ZIP without either",
       System::windows,
       make_zip(dir, {{"dayfold", kElf}}),
       false,
       {},
       "",
       ""},
      {"Linux ZIP on Windows",
       System::windows,
       make_zip(dir, {{"dayfold", kElf}}),
       false,
       {},
       "",
       ""},
      {"anything else on Windows", System::windows, "#!/bin/sh\n", false, {}, "", ""},
      {"empty on Windows", System::windows, "", false, {}, "", ""},

      {"ZIP with the program", System::linux, make_zip(dir, {{"dayfold", kElf}}), true,
       PackageKind::linux_executable, "dayfold", kElf},
      {"ZIP with the program in a folder", System::linux,
       make_zip(dir, {{"README", "r"}, {"dayfold-1.2.0/dayfold", kElf}}), true,
       PackageKind::linux_executable, "dayfold", kElf},
      {"ZIP whose dayfold is not a program",
       System::linux,
       make_zip(dir, {{"dayfold", "#!/bin/sh\nrm -rf ~\n"}}),
       false,
       {},
       "",
       ""},
      {"ZIP without the program",
       System::linux,
       make_zip(dir, {{"Dayfold", kElf}, {"dayfold.sh", kElf}}),
       false,
       {},
       "",
       ""},
      {"a bare program on Linux", System::linux, kElf, false, {}, "", ""},
      {"a setup program on Linux", System::linux, kSetup, false, {}, "", ""},
      {"a Windows ZIP on Linux",
       System::linux,
       make_zip(dir, {{"setup.exe", kSetup}}),
       false,
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto opened = open_package(bytes_of(c.package), c.system);
    // ASSERT stops at the first case whose outcome differs and prints the refusal's message when
    // there is one.
    ASSERT_EQ(opened.ok(), c.ok) << c.name << (opened ? "" : ": " + opened.error().message);
    // A refused case has no kind, name or contents to compare.
    if (!c.ok) continue;
    EXPECT_EQ(opened.value().kind, c.kind) << c.name;
    EXPECT_EQ(opened.value().name, c.file) << c.name;
    // Compared as strings so that a mismatch prints readably.
    EXPECT_EQ(std::string(opened.value().bytes.begin(), opened.value().bytes.end()), c.contents)
        << c.name;
  }
}

}  // namespace
}  // namespace dayfold::update

// Helpers shared by the update tests: a scratch folder, running the real `minisign` and
// `openssl` programs, and a local HTTPS server whose certificate authority the test makes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_tools.hpp"

namespace dayfold::update::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// A minisign key pair made by the real program, without a password.
struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text() const { return read_file(public_file); }
};

inline MinisignKey make_minisign_key(const ScratchDir& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  int rc = run({DAYFOLD_MINISIGN, "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                key.secret_file.string()});
  EXPECT_EQ(rc, 0) << "minisign -G failed; is Debian's minisign installed (scripts/setup)?";
  return key;
}

// Signs `file` with the real minisign; answers the signature file's text.
inline std::string minisign_sign(const MinisignKey& key, const fs::path& file,
                                 const std::string& trusted_comment, bool legacy) {
  fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv = {
      DAYFOLD_MINISIGN, "-S", "-s",        key.secret_file.string(), "-m",
      file.string(),    "-x", sig.string()};
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run(argv), 0) << "minisign -S failed";
  return read_file(sig);
}

// A certificate authority and a "localhost"/127.0.0.1 server certificate signed by it.
struct TestCertificates {
  fs::path ca_cert;
  fs::path server_cert;
  fs::path server_key;
};

inline TestCertificates make_certificates(const ScratchDir& dir) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  fs::path log = dir / "openssl.log";
  write_file(ext,
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
             "extendedKeyUsage=serverAuth\n");
  const std::string openssl = DAYFOLD_OPENSSL;
  EXPECT_EQ(run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", ca_key.string(), "-out", c.ca_cert.string(), "-days", "2",
                 "-subj", "/CN=Dayfold test CA"},
                log),
            0);
  EXPECT_EQ(run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", c.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
                log),
            0);
  EXPECT_EQ(run({openssl, "x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey",
                 ca_key.string(), "-CAcreateserial", "-out", c.server_cert.string(), "-days", "2",
                 "-extfile", ext.string()},
                log),
            0);
  return c;
}

}  // namespace dayfold::update::testing

namespace dayfold::update::testing {

// Makes a ZIP archive with the real `zip` program from `files` (name, contents), entries in
// the given order; `stored` keeps them uncompressed.
inline std::string make_zip(const ScratchDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& files,
                            bool stored = false) {
  static int counter = 0;
  fs::path src = dir / ("zip-src-" + std::to_string(++counter));
  fs::path archive = dir / ("archive-" + std::to_string(counter) + ".zip");
  std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-X", stored ? "-0" : "-9",
                                   archive.string()};
  for (const auto& [name, contents] : files) {
    fs::create_directories((src / name).parent_path());
    write_file(src / name, contents);
    argv.push_back(name);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(src.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zip failed";
  return read_file(archive);
}

}  // namespace dayfold::update::testing

// Program replacement with POSIX calls: mkstemp beside the target (same file system, so the
// rename is atomic), write, fsync, fchmod, rename.
#include "replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dayfold::update {
namespace {

// Joins `what`, usually a path, with strerror's text for `err`. Callers pass an errno they saved
// before any cleanup call could change it.
Error system_error(const std::string& what, int err) {
  return Error{what + ": " + std::strerror(err)};
}

}  // namespace

Result<std::filesystem::path> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"the program's own file cannot be found: " + ec.message()};
  return path;
}

Status replace_program(const std::filesystem::path& target, std::span<const std::uint8_t> program) {
  struct stat old_stat {};
  if (stat(target.c_str(), &old_stat) != 0) return system_error(target.string(), errno);
  // Keeps the old permission and special bits and adds owner read and execute, so a target of mode
  // 0644 yields 0744.
  mode_t mode = (old_stat.st_mode & 07777) | S_IRUSR | S_IXUSR;

  // The hidden temporary name sits in the target's own folder, so the rename never crosses file
  // systems. mkstemp fills in the X's in place, which is why it is given a mutable string.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return system_error(target.parent_path().string(), errno);
  // From here on, every failure closes the descriptor if it is still open and removes the
  // temporary file, leaving the target untouched.
  auto fail = [&](const std::string& what) -> Status {
    int err = errno;
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return system_error(what, err);
  };

  const std::uint8_t* data = program.data();
  std::size_t left = program.size();
  // write may take fewer bytes than asked, so the loop advances by what was written. EINTR
  // retries, and a zero return counts as failure so the loop cannot spin.
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(temp);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail(temp);
  if (fchmod(fd, mode) != 0) return fail(temp);
  // fd is cleared before fail runs, so the descriptor is not closed a second time.
  if (close(fd) != 0) {
    fd = -1;
    return fail(temp);
  }
  fd = -1;
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(target.string());
  return Ok{};
}

}  // namespace dayfold::update

// Replacing a program file: whole or not at all.
#include "core/update/replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceProgram, PutsTheNewProgramInPlaceWithItsPermissions) {
  ScratchDir dir;
  fs::path program = dir / "dayfold";
  write_file(program, "old program");
  chmod(program.c_str(), 0750);
  ASSERT_TRUE(replace_program(program, bytes_of("new program")));
  EXPECT_EQ(read_file(program), "new program");
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dayfold"}) << "nothing left beside it";
}

// Runs replace_program as a user who may not write `folder`: the test's own user with the
// folder made read-only, or, when the test runs as root (whom permission bits do not stop),
// the user "nobody" in a child process. Answers the error text, empty on success.
std::string replace_without_write_access(const fs::path& folder, const fs::path& program) {
  if (geteuid() != 0) {
    chmod(folder.c_str(), 0555);
    auto result = replace_program(program, bytes_of("new program"));
    chmod(folder.c_str(), 0755);
    return result ? "" : result.error().message;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string answer = "could not become nobody";
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto result = replace_program(program, bytes_of("new program"));
      answer = result ? "" : result.error().message;
    }
    (void)!write(pipe_fds[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return answer;
}

TEST(ReplaceProgram, AnUnwritableFolderLeavesTheOldProgramAndNothingElse) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);  // "nobody" must reach the folder to be refused in it
  fs::path folder = dir / "bin";
  fs::create_directories(folder);
  fs::path program = folder / "dayfold";
  write_file(program, "old program");
  chmod(program.c_str(), 0755);
  std::string error = replace_without_write_access(folder, program);
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(read_file(program), "old program");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"dayfold"});
}

TEST(ReplaceProgram, AMissingProgramIsAnErrorNamingIt) {
  ScratchDir dir;
  auto result = replace_program(dir / "nothing", bytes_of("x"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("nothing"), std::string::npos);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace dayfold::update

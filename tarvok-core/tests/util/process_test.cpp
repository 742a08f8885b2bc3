#include "util/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tarvok {
namespace {

// Runs `check` in a forked child and answers its exit status (0 = it held).
int in_child(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// What a process keeps in memory must follow fork(): a child (and its own child) that read the
// parent's id would talk on the parent's sockets.
TEST(Process, TheKeptIdAndGenerationFollowEveryFork) {
  ASSERT_EQ(current_process_id(), getpid());
  const std::uint64_t parent_generation = fork_generation();
  const int status = in_child([&] {
    if (current_process_id() != getpid()) return 1;
    const std::uint64_t child_generation = fork_generation();
    if (child_generation == parent_generation) return 2;
    return in_child([&] {
      if (current_process_id() != getpid()) return 3;
      return fork_generation() != child_generation ? 0 : 4;
    });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(current_process_id(), getpid());
  EXPECT_EQ(fork_generation(), parent_generation);
}

}  // namespace
}  // namespace tarvok

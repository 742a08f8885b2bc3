#include "util/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/forked_child.hpp"

namespace tarvok {
namespace {

using testing::exit_status_in_child;

// What a process keeps in memory must follow fork(): a child (and its own child) that read the
// parent's id would talk on the parent's sockets.
TEST(Process, TheKeptIdAndGenerationFollowEveryFork) {
  ASSERT_EQ(current_process_id(), getpid());
  const std::uint64_t parent_generation = fork_generation();
  const int status = exit_status_in_child([&] {
    if (current_process_id() != getpid()) return 1;
    const std::uint64_t child_generation = fork_generation();
    if (child_generation == parent_generation) return 2;
    return exit_status_in_child([&] {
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

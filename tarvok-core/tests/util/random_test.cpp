#include "util/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <set>

namespace tarvok {
namespace {

// The epochs of one read are as many as asked, never negative, and each its own: a short fill or a
// reused word would hand two claims the same fence.
TEST(ClaimEpochs, OneReadGivesDistinctNonNegativeEpochs) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{400}}) {
    const auto epochs = new_claim_epochs(n);
    ASSERT_EQ(epochs.size(), n);
    std::set<std::int64_t> seen;
    for (const std::int64_t epoch : epochs) {
      EXPECT_GE(epoch, 0);
      seen.insert(epoch);
    }
    EXPECT_EQ(seen.size(), n) << "n = " << n;
  }
}

// Epochs are drawn ahead in blocks; a forked child (a prefork worker) must not hand out the ones
// its parent holds, or two processes would fence their claims with the same epochs.
TEST(ClaimEpochs, AForkedChildDoesNotRepeatItsParentsEpochs) {
  (void)new_claim_epoch();  // this thread now holds drawn-ahead bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto epochs = new_claim_epochs(4);
    const auto size = static_cast<ssize_t>(epochs.size() * sizeof(std::int64_t));
    _exit(write(fds[1], epochs.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
  }
  close(fds[1]);
  const auto parent = new_claim_epochs(4);
  std::array<std::int64_t, 4> from_child{};
  auto* into = reinterpret_cast<char*>(from_child.data());
  std::size_t got = 0;
  while (got < sizeof from_child) {
    const ssize_t n = read(fds[0], into + got, sizeof from_child - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::set<std::int64_t> theirs(from_child.begin(), from_child.end());
  for (const std::int64_t epoch : parent) EXPECT_FALSE(theirs.contains(epoch)) << epoch;
}

}  // namespace
}  // namespace tarvok

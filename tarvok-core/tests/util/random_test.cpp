#include "util/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "support/forked_child.hpp"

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
  const auto from_child = testing::output_of_child([] {
    const auto epochs = new_claim_epochs(4);
    return std::string(reinterpret_cast<const char*>(epochs.data()), epochs.size() * sizeof(std::int64_t));
  });
  ASSERT_TRUE(from_child);
  const auto parent = new_claim_epochs(4);
  std::array<std::int64_t, 4> theirs_drawn{};
  ASSERT_EQ(from_child->size(), sizeof theirs_drawn);
  std::memcpy(theirs_drawn.data(), from_child->data(), sizeof theirs_drawn);
  const std::set<std::int64_t> theirs(theirs_drawn.begin(), theirs_drawn.end());
  for (const std::int64_t epoch : parent) EXPECT_FALSE(theirs.contains(epoch)) << epoch;
}

}  // namespace
}  // namespace tarvok

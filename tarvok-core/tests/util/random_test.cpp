#include "util/random.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvok

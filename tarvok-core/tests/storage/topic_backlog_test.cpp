// Merging the backlog rows into one snapshot per listed subscription.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/topic_backlog.hpp"

namespace tarvok {
namespace {

// Queue and active are fixed here because the merge copies them into its snapshots, where the
// expected rows look for them.
SubEntry sub(std::string topic, std::string name, std::string task) {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = std::move(task);
  s.queue = "q";
  s.active = true;
  return s;
}

TEST(MergeTopicBacklogRows, CountsAgesAndUnlistedRows) {
  const std::vector<SubEntry> subs = {sub("t", "a", "old"), sub("t", "b", "tb"), sub("t", "a", "ta"),
                                      sub("u", "a", "ua")};
  // Code 0 feeds the pending count and code 1 the running count, so (t, a) ends with 4 and 2. (t,
  // zz) is not a listed subscription and produces no snapshot.
  const std::vector<SubscriptionStatusCountRow> counts = {
      {"t", "a", 0, 4}, {"t", "a", 1, 2}, {"t", "a", 3, 9} /* other codes ignored */, {"t", "zz", 0, 5}};
  const std::vector<SubscriptionOldestRow> oldest = {
      {"t", "a", 900}, {"t", "b", 1500} /* in the future: age 0 */, {"u", "a", std::nullopt}, {"t", "zz", 1}};
  const std::vector<SubscriptionCountRow> dead = {{"u", "a", 3}, {"x", "y", 8}};

  // With now at 1000, an oldest time of 900 gives an age of 100, and a missing time gives no age
  // at all. The result is sorted so the test does not depend on the merge's output order.
  auto got = merge_topic_backlog_rows(subs, counts, oldest, dead, 1000);
  std::sort(got.begin(), got.end(), [](const auto& l, const auto& r) {
    return std::tie(l.topic, l.subscription) < std::tie(r.topic, r.subscription);
  });
  // The snapshots start from the listed subscriptions, so (t, b) appears with zero counts although
  // no count row names it.
  const std::vector<SubscriptionBacklog> want = {
      {"t", "a", "ta", "q", true, false, 4, 2, 0, 100},  // the later listing of (t, a) replaced the first
      {"t", "b", "tb", "q", true, false, 0, 0, 0, 0},
      {"u", "a", "ua", "q", true, false, 0, 0, 3, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

// 10 minus the smallest 64-bit value is larger than the type can hold, and signed overflow is
// undefined in C++, so the age has to stop at the maximum.
TEST(MergeTopicBacklogRows, AgeSaturates) {
  const std::vector<SubEntry> subs = {sub("t", "a", "x")};
  const std::vector<SubscriptionOldestRow> oldest = {{"t", "a", std::numeric_limits<std::int64_t>::min()}};
  auto got = merge_topic_backlog_rows(subs, {}, oldest, {}, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].oldest_pending_age_ms, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tarvok

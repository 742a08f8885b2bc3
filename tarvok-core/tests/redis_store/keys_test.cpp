/*
 * Pins the exact text of the Redis keys and set members, and the numbers used as pending scores.
 * The expected values are written out as literals, because stored data is found again only while
 * this layout stays the same. Variable names are mostly preceded by their length so that
 * separators inside them cannot make two keys equal, and the members can be split back into their
 * parts. No server is needed, as the functions under test only build or parse values.
 */
#include <gtest/gtest.h>

#include <limits>

#include "storage/redis/keys.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kPrefix = "tarvok:";
const std::optional<std::string> kDefault;
const std::optional<std::string> kBilling = std::string("billing");

TEST(RedisKeys, LayoutOfTheKeyFamilies) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // An absent namespace is written as "-", a present one as its length, a colon and the name:
  // "billing" becomes 7:billing. The length counts bytes, so the one accented letter gives 2. A
  // last part such as "u:1" or "nightly" can go without a length, since nothing follows it.
  const Case cases[] = {
      {redis_key(kPrefix, {"job", ""}), "tarvok:job:"},
      {redis_key(kPrefix, {"periodic", ""}), "tarvok:periodic:"},
      {redis_key(kPrefix, {"jobs:all"}), "tarvok:jobs:all"},
      {namespace_index_key(kPrefix, kDefault), "tarvok:jobs:by_ns:-"},
      {namespace_index_key(kPrefix, kBilling), "tarvok:jobs:by_ns:7:billing"},
      {namespace_index_key(kPrefix, std::string("\xc3\xa9")), "tarvok:jobs:by_ns:2:\xc3\xa9"},
      {unique_index_key(kPrefix, kBilling, "u:1"), "tarvok:jobs:unique:7:billing:u:1"},
      {debounce_index_key(kPrefix, kDefault, "d"), "tarvok:jobs:debounce:-:d"},
      {dead_letter_namespace_key(kPrefix, kBilling), "tarvok:dlq:by_ns:7:billing"},
      {archived_namespace_key(kPrefix, kDefault), "tarvok:archived:by_ns:-"},
      {periodic_key(kPrefix, std::string("ops"), "nightly"), "tarvok:periodic:3:ops:nightly"},
      {notify_channel_key(kPrefix, kDefault, "emails"), "tarvok:notify:-:emails"},
      {paused_queues_key(kPrefix, kDefault), "tarvok:queues:paused"},
      {paused_queues_key(kPrefix, kBilling), "tarvok:queues:paused:7:billing"},
      {breaker_key(kPrefix, "all"), "tarvok:cb:3:all"},
      {topic_stream_key(kPrefix, "orders"), "tarvok:topic:6:orders"},
      {subscriptions_by_topic_key(kPrefix, "orders"), "tarvok:subs:by_topic:6:orders"},
      {subscription_key(kPrefix, "sub:pending", "a:b", "c"), "tarvok:sub:pending:3:a:b:1:c"},
      {subscription_member("orders", "audit|x"), "6:orders|7:audit|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
  EXPECT_EQ(notify_channel_keys(kPrefix, kBilling, {"a", "b"}),
            (std::vector<std::string>{"tarvok:notify:7:billing:a", "tarvok:notify:7:billing:b"}));
  EXPECT_EQ(job_key_list(kPrefix, {"1", "2"}), (std::vector<std::string>{"tarvok:job:1", "tarvok:job:2"}));
  EXPECT_EQ(claim_key_list(kPrefix, {"1"}), std::vector<std::string>{"tarvok:claim_settle:1"});
  Job job;
  job.id = "j";
  EXPECT_EQ(claim_key_list_from_jobs(kPrefix, {job}), std::vector<std::string>{"tarvok:claim_settle:j"});
  EXPECT_EQ(dead_letter_key_list(kPrefix, {"e"}), std::vector<std::string>{"tarvok:dlq:e"});
  EXPECT_EQ(metric_key_list(kPrefix, {"m"}), std::vector<std::string>{"tarvok:metric:m"});
  EXPECT_EQ(log_key_list(kPrefix, {"l"}), std::vector<std::string>{"tarvok:log:l"});
}

TEST(RedisKeys, NamesWithSeparatorsNeverShareAKeyOrMember) {
  // Pairs that a plain ':' or '|' join would run together.
  EXPECT_NE(subscription_key(kPrefix, "sub", "a:b", "c"), subscription_key(kPrefix, "sub", "a", "b:c"));
  // With lengths the members are 3:a|b|1:c and 1:a|3:b|c; joined plainly, both would read a|b|c.
  EXPECT_NE(subscription_member("a|b", "c"), subscription_member("a", "b|c"));
  EXPECT_NE(breaker_key(kPrefix, "all"), redis_key(kPrefix, {"cb:all"}));
  EXPECT_NE(namespace_index_key(kPrefix, std::string("backfilled")), redis_key(kPrefix, {"jobs:by_ns:backfilled"}));
}

TEST(RedisKeys, SubscriptionMembersSplitBackOrNotAtAll) {
  // Separators inside the names and empty names on either side must survive the round trip.
  for (auto [topic, sub] : {std::pair{"orders", "audit"}, {"a|b", "c:d"}, {"", "x"}, {"t", ""}}) {
    auto split = split_subscription_member(subscription_member(topic, sub));
    ASSERT_TRUE(split) << topic << "/" << sub;
    EXPECT_EQ(split->first, topic);
    EXPECT_EQ(split->second, sub);
  }
  // The lengths must fit exactly: 6:audit claims more than is left, 4:audit and 5:auditx leave a
  // byte over. A leading zero is refused too, so each pair has one spelling only.
  for (const char* bad : {"orders|audit", "6:orders", "6:orders|", "6:orders|4:audit", "6:orders|6:audit",
                          "6:orders|5:auditx", "06:orders|5:audit", "x:orders|5:audit", "6:orders5:audit", "", "|"}) {
    EXPECT_FALSE(split_subscription_member(bad)) << bad;
  }
}

TEST(RedisKeys, GlobEscapeQuotesEveryPatternCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"tarvok:", "tarvok:"},           {"a*b:", "a\\*b:"}, {"q?:", "q\\?:"}, {"[x]:", "\\[x\\]:"},
      {"back\\slash", "back\\\\slash"}, {"", ""},
  };
  // The backslash is escaped as well, otherwise it would quote the character after it.
  for (const auto& [text, escaped] : cases) EXPECT_EQ(redis_glob_escape(text), escaped) << text;
  EXPECT_EQ(lock_key(kPrefix, "a:b"), "tarvok:lock:a:b");
}

TEST(RedisKeys, PendingScoreOrdersByPriorityThenDueTimeAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int32_t priority;
    std::int64_t scheduled_at;
    std::int64_t score;
  };
  // The score is (1000 - priority) * 10^13 + scheduled_at, with the priority first held to 0..999,
  // so a lower score is served first. Priority 5 gives 995 * 10^13 plus the time, -3 counts as 0
  // and 5000 as 999. A sum past the 64-bit range stops at the maximum: kMax - 1 plus 10^13 gives
  // kMax. The smallest time needs no such stop, as the added part is positive.
  const Case cases[] = {
      {5, 1'700'000'000'000, 995 * 10'000'000'000'000 + 1'700'000'000'000},
      {-3, 7, 1000 * 10'000'000'000'000 + 7},
      {0, 7, 1000 * 10'000'000'000'000 + 7},
      {5000, 7, 1 * 10'000'000'000'000 + 7},
      {999, 7, 1 * 10'000'000'000'000 + 7},
      {0, kMax, kMax},
      {999, kMax - 1, kMax},
      {0, kMin, kMin + 1000 * 10'000'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_score(c.priority, c.scheduled_at), c.score) << c.priority;
}

}  // namespace
}  // namespace tarvok

/*
 * Checks how one published message becomes job requests for its topic's subscriptions. Two
 * builders supply a plain publish and a plain subscription; each test changes the fields it cares
 * about and reads the resulting request. The conversion is called directly, without a store.
 */
#include <gtest/gtest.h>

#include "storage/topic_publish.hpp"

namespace tarvok {
namespace {

SubEntry subscription(std::string name, std::string mode = "fanout") {
  SubEntry s;
  s.topic = "orders";
  s.subscription_name = std::move(name);
  s.task_name = "bill";
  s.queue = "billing-q";
  s.mode = std::move(mode);
  return s;
}

// Sets the queue defaults but no priority, retries or timeout of its own, so the override test can
// add the layers one by one.
PublishRequest publish() {
  PublishRequest r;
  r.topic = "orders";
  r.payload = {9, 8};
  r.scheduled_at = 5000;
  r.default_priority = 3;
  r.default_max_retries = 4;
  r.default_timeout_ms = 30000;
  return r;
}

TEST(FanoutRequest, NotesCarryTheOriginOverTheGivenObject) {
  struct Case {
    std::optional<std::string> notes;
    const char* expected;
  };
  // Notes that are not a JSON object are replaced. An object keeps its other members, nested ones
  // included, but its "topic" gives way to the real one.
  const Case cases[] = {
      {std::nullopt, R"({"subscription":"billing","topic":"orders"})"},
      {"[1,2]", R"({"subscription":"billing","topic":"orders"})"},
      {"not json", R"({"subscription":"billing","topic":"orders"})"},
      {R"({"topic":"x","b":1})", R"({"b":1,"subscription":"billing","topic":"orders"})"},
      {R"({"z":{"k":[true]},"a":"s"})", R"({"a":"s","subscription":"billing","topic":"orders","z":{"k":[true]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.value_or("<absent>"));
    PublishRequest r = publish();
    r.notes = c.notes;
    EXPECT_EQ(fanout_job_request(r, subscription("billing")).notes, c.expected);
  }
}

TEST(FanoutRequest, RequestOverridesSubscriptionOverridesQueueDefaults) {
  SubEntry sub = subscription("billing");
  PublishRequest r = publish();
  EnqueueRequest job = fanout_job_request(r, sub);
  EXPECT_EQ(job.priority, 3);
  EXPECT_EQ(job.max_retries, 4);
  EXPECT_EQ(job.timeout_ms, 30000);

  sub.priority = 7;
  // Zero is a real setting here and must beat the default of 4, so the choice has to test for
  // presence, not for a nonzero value.
  sub.max_retries = 0;
  sub.timeout_ms = 100;
  job = fanout_job_request(r, sub);
  EXPECT_EQ(job.priority, 7);
  EXPECT_EQ(job.max_retries, 0);
  EXPECT_EQ(job.timeout_ms, 100);

  // The subscription's values are still set, so these must win over both lower layers.
  r.priority = 1;
  r.max_retries = 9;
  r.timeout_ms = 1;
  job = fanout_job_request(r, sub);
  EXPECT_EQ(job.priority, 1);
  EXPECT_EQ(job.max_retries, 9);
  EXPECT_EQ(job.timeout_ms, 1);
  EXPECT_EQ(job.queue, "billing-q");
  EXPECT_EQ(job.task_name, "bill");
  EXPECT_EQ(job.payload, (Bytes{9, 8}));
  EXPECT_EQ(job.scheduled_at, 5000);
  EXPECT_EQ(job.unique_key, std::nullopt);
}

TEST(FanoutRequest, IdempotencyKeyBecomesAUniqueKeyPerSubscription) {
  PublishRequest r = publish();
  r.idempotency_key = "k1";
  // The key is followed by the lengths of the two names, 6 for "orders" and 7 for "billing", then
  // the names joined.
  EXPECT_EQ(fanout_job_request(r, subscription("billing")).unique_key, "k1::6:7:ordersbilling");
  // The lengths keep ("ab", "c") and ("a", "bc") apart.
  r.topic = "ab";
  // Both pairs join to "abc"; the lengths 2:1 and 1:2 are what differs.
  const auto one = fanout_job_request(r, subscription("c")).unique_key;
  r.topic = "a";
  EXPECT_NE(one, fanout_job_request(r, subscription("bc")).unique_key);
}

TEST(FanoutRequest, LogSubscriptionsGetNoJob) {
  const auto requests =
      fanout_job_requests({subscription("one"), subscription("reader", "log"), subscription("two")}, publish());
  // The log subscription in the middle is skipped without disturbing the order of the others.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].notes, R"({"subscription":"one","topic":"orders"})");
  EXPECT_EQ(requests[1].notes, R"({"subscription":"two","topic":"orders"})");
}

}  // namespace
}  // namespace tarvok

// Publishing to a topic through the Storage handle, on every backend: fan-out jobs, what the topic
// log keeps and for how long, idempotent publishes and the quota gate on fan-out jobs.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/topic_publish.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class TopicPublish : public BackendStoreTest {
 protected:
  // Task and queue are derived from the name, so a job shows which subscription it came from:
  // billing gives handle_billing and q_billing.
  void subscribe(const std::string& name, const std::string& mode = "fanout", bool active = true) {
    SubEntry s;
    s.active = active;
    s.topic = "orders";
    s.subscription_name = name;
    s.task_name = "handle_" + name;
    s.queue = "q_" + name;
    s.durable = true;
    s.mode = mode;
    ok(store().register_subscription(s));
  }
  // Leaves expiry, idempotency key and namespace unset, and each test adds the one it is about.
  static PublishRequest message() {
    PublishRequest r;
    r.topic = "orders";
    r.payload = {1, 2};
    r.metadata = R"({"m":1})";
    r.default_timeout_ms = 1000;
    return r;
  }
  // The expiry of each message logged for the topic ("none" without one), sorted: the topic log's
  // rows on the SQL backends, its stream's entries on Redis.
  std::vector<std::string> logged() {
    std::vector<std::string> expiries;
    if (is_sql()) {
      expiries =
          strings("SELECT COALESCE(CAST(expires_at AS TEXT), 'none') FROM topic_messages WHERE topic = 'orders'");
    } else {
      // The range from - to + covers the whole stream. Each entry is a pair of id and fields, and
      // the fields are a flat list of alternating names and values, hence the step of 2 and the
      // bound on i + 1.
      for (const RedisReply& entry : redis({"XRANGE", topic_stream_key(redis_prefix(), "orders"), "-", "+"}).elements) {
        std::string expiry = "none";
        const auto& fields = entry.elements.at(1).elements;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
          if (fields[i].text == "expires_at") expiry = fields[i + 1].text;
        }
        expiries.push_back(expiry);
      }
    }
    std::sort(expiries.begin(), expiries.end());
    return expiries;
  }
};

// The fanout subscription gets a job and the log subscription gets none, but its presence is what
// makes the topic log keep the message, once and without expiry.
TEST_P(TopicPublish, FanoutGetsAJobAndLogSubscriptionsTheMessage) {
  subscribe("billing");
  subscribe("audit", "log");
  const auto jobs = ok(store().publish(message()));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].task_name, "handle_billing");
  EXPECT_EQ(jobs[0].queue, "q_billing");
  // Compared as text, so the key order matters: subscription comes before topic.
  EXPECT_EQ(jobs[0].notes, R"({"subscription":"billing","topic":"orders"})");
  EXPECT_EQ(job_ids(false), std::vector<std::string>{jobs[0].id});
  const Job stored = *ok(store().get_job(jobs[0].id, std::nullopt));
  EXPECT_EQ(stored.metadata, R"({"m":1})");
  EXPECT_EQ(stored.notes, jobs[0].notes);
  if (is_sql()) {
    EXPECT_EQ(strings("SELECT topic || '/' || subscription_name FROM jobs"),
              std::vector<std::string>{"orders/billing"});
  }
  EXPECT_EQ(logged(), std::vector<std::string>{"none"});
}

// A message is logged if the topic is declared as a log or has a log subscriber. With neither,
// publishing succeeds and leaves nothing behind.
TEST_P(TopicPublish, WhatIsLoggedWithoutFanoutSubscriptions) {
  EXPECT_TRUE(ok(store().publish(message())).empty());  // undeclared, nobody subscribed
  EXPECT_TRUE(logged().empty());

  ok(store().declare_topic("orders", TopicMode::Log, 60000));
  // The store reads the clock itself, so its time is bracketed by one reading before and one
  // after, and the expiry must fall between the two plus 60000.
  const std::int64_t before = now_ms();
  EXPECT_TRUE(ok(store().publish(message())).empty());
  const std::int64_t after = now_ms();
  ASSERT_EQ(logged().size(), 1u);
  const std::int64_t expiry = std::stoll(logged()[0]);
  EXPECT_GE(expiry, before + 60000);
  EXPECT_LE(expiry, after + 60000);

  // A log subscriber keeps messages without the topic's retention; an explicit expiry holds.
  subscribe("audit", "log");
  ok(store().publish(message()));
  PublishRequest expiring = message();
  // 42 is far in the past, yet the value is stored as given and neither replaced by the topic's
  // retention nor dropped at publish.
  expiring.expires_at = 42;
  ok(store().publish(expiring));
  // Expiries are sorted as text, so a present-day time in milliseconds, which begins with 1, comes
  // before 42, and none comes last.
  EXPECT_EQ(logged(), (std::vector<std::string>{std::to_string(expiry), "42", "none"}));
  EXPECT_TRUE(job_ids(false).empty());
}

TEST_P(TopicPublish, ANewSubscriptionRegisteredInactive) {
  subscribe("billing", "fanout", false);
  // Where a first registration keeps the inactive flag, the subscription gets no job. Elsewhere it
  // starts out active and gets one.
  EXPECT_EQ(ok(store().publish(message())).size(), expected().registration_keeps_inactive_flag ? 0u : 1u);
}

// One key covers a publish with two subscriptions, so it must be told apart per subscription: the
// first call makes two jobs, and the second returns the same two in the same order.
TEST_P(TopicPublish, SameIdempotencyKeyFindsTheLiveJobs) {
  subscribe("billing");
  subscribe("shipping");
  PublishRequest r = message();
  r.idempotency_key = "k1";
  const auto first = ok(store().publish(r));
  const auto again = ok(store().publish(r));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(first[0].id, again[0].id);
  EXPECT_EQ(first[1].id, again[1].id);
  EXPECT_EQ(job_ids(false).size(), 2u);
}

TEST_P(TopicPublish, FanoutJobsPassTheQuotaGate) {
  subscribe("billing");
  // The number in the key equals the length of the namespace after it, 4 for acme and 3 for rej
  // below.
  ok(store().set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})"));
  PublishRequest r = message();
  r.namespace_ = "acme";
  // With drop, a publish over quota still succeeds. The job comes back Dead and sits in the dead
  // letters with its topic and subscription intact.
  const auto jobs = ok(store().publish(r));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobStatus::Dead);
  const auto dead = ok(store().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].notes, R"({"subscription":"billing","topic":"orders"})");
  if (is_sql()) {
    EXPECT_EQ(strings("SELECT topic || '/' || subscription_name FROM dead_letter"),
              std::vector<std::string>{"orders/billing"});
  }

  // Without on_excess the same limit fails the publish itself, and 0 pending already meets a
  // maximum of 0.
  ok(store().set_setting("quota:ns:3:rej", R"({"max_pending":0})"));
  r.namespace_ = "rej";
  auto refused = store().publish(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'q_billing' is full: 0 pending >= max_pending 0");
}

TARVOK_STORAGE_BACKENDS(TopicPublish, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

#include <gtest/gtest.h>

#include "storage/sqlite/store_fixture.hpp"
#include "storage/topic_publish.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class TopicPublish : public BackendStoreTest {
 protected:
  void subscribe(const std::string& name, const std::string& mode = "fanout") {
    SubEntry s;
    s.topic = "orders";
    s.subscription_name = name;
    s.task_name = "handle_" + name;
    s.queue = "q_" + name;
    s.durable = true;
    s.mode = mode;
    ok(store().register_subscription(s));
  }
  static PublishRequest message() {
    PublishRequest r;
    r.topic = "orders";
    r.payload = {1, 2};
    r.metadata = R"({"m":1})";
    r.default_timeout_ms = 1000;
    return r;
  }
  std::int64_t logged() { return count("SELECT COUNT(*) FROM topic_messages WHERE topic = 'orders'"); }
};

TEST_P(TopicPublish, FanoutGetsAJobAndLogSubscriptionsTheMessage) {
  subscribe("billing");
  subscribe("audit", "log");
  const auto jobs = ok(store().publish(message()));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].task_name, "handle_billing");
  EXPECT_EQ(jobs[0].queue, "q_billing");
  EXPECT_EQ(jobs[0].notes, R"({"subscription":"billing","topic":"orders"})");
  EXPECT_EQ(strings("SELECT topic || '/' || subscription_name || ' ' || metadata FROM jobs"),
            std::vector<std::string>{R"(orders/billing {"m":1})"});
  EXPECT_EQ(logged(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_messages WHERE expires_at IS NULL"), 1);
}

TEST_P(TopicPublish, WhatIsLoggedWithoutFanoutSubscriptions) {
  EXPECT_TRUE(ok(store().publish(message())).empty());  // undeclared, nobody subscribed
  EXPECT_EQ(logged(), 0);

  ok(store().declare_topic("orders", TopicMode::Log, 60000));
  const std::int64_t before = now_ms();
  EXPECT_TRUE(ok(store().publish(message())).empty());
  const std::int64_t after = now_ms();
  const std::int64_t expiry = count("SELECT expires_at FROM topic_messages");
  EXPECT_GE(expiry, before + 60000);
  EXPECT_LE(expiry, after + 60000);

  // A log subscriber keeps messages without the topic's retention; an explicit expiry holds.
  subscribe("audit", "log");
  ok(store().publish(message()));
  PublishRequest expiring = message();
  expiring.expires_at = 42;
  ok(store().publish(expiring));
  EXPECT_EQ(logged(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_messages WHERE expires_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_messages WHERE expires_at = 42"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
}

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
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
}

TEST_P(TopicPublish, FanoutJobsPassTheQuotaGate) {
  subscribe("billing");
  ok(store().set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})"));
  PublishRequest r = message();
  r.namespace_ = "acme";
  const auto jobs = ok(store().publish(r));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobStatus::Dead);
  EXPECT_EQ(strings("SELECT topic || '/' || subscription_name FROM dead_letter"),
            std::vector<std::string>{"orders/billing"});

  ok(store().set_setting("quota:ns:3:rej", R"({"max_pending":0})"));
  r.namespace_ = "rej";
  auto refused = store().publish(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'q_billing' is full: 0 pending >= max_pending 0");
}

TARVOK_STORAGE_BACKENDS(TopicPublish, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

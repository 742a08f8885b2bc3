/*
 * Runs the SQLite topic functions against a store on disk, from declaring a topic to purging its
 * messages. A message is consumed in one of two ways: a subscription reads past its cursor and
 * then moves it with an ack, or it leases messages and acks or nacks them one by one. Both ways
 * work on the same topic_messages rows, so a purge has to respect the cursors as well as the
 * delivery rows that leases leave. Leasing, purging and reaping take the current time as an
 * argument, so those tests use small invented times instead of waiting.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "storage/sql_common/topic_message_ids.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/topics.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteTopics : public SqliteStoreTest {
 protected:
  // Every field a test does not care about gets a fixed value. No owner is set, and durable stays
  // true even for the rows the reaping test gives an owner.
  SubEntry subscription(std::string name, std::string mode = "log") {
    SubEntry s;
    s.topic = "news";
    s.subscription_name = std::move(name);
    s.task_name = "t";
    s.queue = "q";
    s.durable = true;
    s.created_at = now_ms();
    s.mode = std::move(mode);
    return s;
  }
  // The expiry is an absolute time on the same scale as the purge's now: a message appended with
  // 50 has expired for a purge at 100. Without one, a message leaves only through cursors or acks.
  std::string append(std::optional<std::int64_t> expires_at = std::nullopt) {
    return ok(sqlite_append_topic_message(storage(), "news", Bytes{1}, std::nullopt, std::nullopt, expires_at)).id;
  }
  // Keeps the order of the messages, so a comparison checks the order of delivery along with the
  // content.
  std::vector<std::string> ids(const std::vector<TopicMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
  }
};

TEST_F(SqliteTopics, Declare) {
  auto fanout = sqlite_declare_topic(storage(), "news", TopicMode::Fanout, std::nullopt);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().display(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = sqlite_declare_topic(storage(), "news", TopicMode::Log, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "config error: topic retention_ms must be non-negative");
  // Neither refused declaration may leave a row behind.
  EXPECT_EQ(ok(sqlite_get_topic(storage(), "news")), std::nullopt);

  ok(sqlite_declare_topic(storage(), "news", TopicMode::Log, 5000));
  // A creation time of 1 cannot come from the clock, so a second declaration that reset it would
  // show.
  exec("UPDATE topics SET created_at = 1");
  ok(sqlite_declare_topic(storage(), "news", TopicMode::Log, std::nullopt));
  EXPECT_EQ(ok(sqlite_get_topic(storage(), "news")), (TopicEntry{"log", 5000, 1}));
  // Zero is a value of its own and replaces the 5000, whereas the missing retention above left it
  // alone.
  ok(sqlite_declare_topic(storage(), "news", TopicMode::Log, 0));
  EXPECT_EQ(ok(sqlite_get_topic(storage(), "news"))->retention_ms, 0);
  EXPECT_EQ(ok(sqlite_list_declared_topics(storage())).size(), 1u);
}

// Registering a name again overwrites what the new entry carries, here the queue, while the pause,
// the cursor and values the new entry leaves unset survive. Otherwise a worker that registers
// again on restart would resume a paused subscription or read old messages twice.
TEST_F(SqliteTopics, ReRegistrationKeepsPauseCursorAndUnsetValues) {
  SubEntry first = subscription("s");
  first.priority = 5;
  first.owner_worker_id = "w";
  ok(sqlite_register_subscription(storage(), first));
  EXPECT_TRUE(ok(sqlite_set_subscription_active(storage(), "news", "s", false)));
  const std::string m = append();
  EXPECT_TRUE(ok(sqlite_ack_topic_cursor(storage(), "news", "s", m)));
  SubEntry again = subscription("s");
  again.queue = "q2";
  ok(sqlite_register_subscription(storage(), again));
  // This listing includes paused subscriptions; the one by topic further down leaves them out.
  auto stored = ok(sqlite_list_subscriptions(storage())).at(0);
  EXPECT_FALSE(stored.active);
  EXPECT_EQ(stored.cursor, m);
  EXPECT_EQ(stored.priority, 5);
  EXPECT_EQ(stored.owner_worker_id, "w");
  EXPECT_EQ(stored.queue, "q2");
  EXPECT_TRUE(ok(sqlite_list_topic_subscriptions(storage(), "news")).empty());  // paused
  EXPECT_TRUE(ok(sqlite_unsubscribe(storage(), "news", "s")));
  EXPECT_FALSE(ok(sqlite_unsubscribe(storage(), "news", "s")));
}

TEST_F(SqliteTopics, ReadAfterTheCursorWhichOnlyMovesForward) {
  ok(sqlite_register_subscription(storage(), subscription("s")));
  ok(sqlite_register_subscription(storage(), subscription("f", "fanout")));
  const std::string m1 = append(), m2 = append(), m3 = append();
  // Without a cursor, reading starts at the oldest message. Reading does not move the cursor: the
  // ack of m2 below still counts as progress.
  EXPECT_EQ(ids(ok(sqlite_read_topic_messages(storage(), "news", "s", 2))), (std::vector<std::string>{m1, m2}));
  EXPECT_TRUE(ok(sqlite_read_topic_messages(storage(), "news", "s", 0)).empty());
  // A fanout subscription has nothing to read from the log, and its ack is refused below for the
  // same reason.
  EXPECT_TRUE(ok(sqlite_read_topic_messages(storage(), "news", "f", 10)).empty());
  EXPECT_TRUE(ok(sqlite_ack_topic_cursor(storage(), "news", "s", m2)));
  // An ack at or behind the cursor answers false and changes nothing, so a late or repeated ack
  // cannot bring messages back.
  EXPECT_FALSE(ok(sqlite_ack_topic_cursor(storage(), "news", "s", m2)));
  EXPECT_FALSE(ok(sqlite_ack_topic_cursor(storage(), "news", "s", m1)));
  EXPECT_FALSE(ok(sqlite_ack_topic_cursor(storage(), "news", "f", m3)));
  EXPECT_EQ(ids(ok(sqlite_read_topic_messages(storage(), "news", "s", 10))), std::vector<std::string>{m3});

  auto stats = ok(sqlite_topic_log_stats(storage()));
  // Only "s" is counted, since the fanout subscription has no cursor to lag. Three messages less
  // the two up to m2 leave a lag of 1.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].lag, 1);
  EXPECT_TRUE(stats[0].oldest_unacked_age_ms);
}

// The last three arguments of a lease are the limit, the lease's length and the current time. A
// lease taken at 100 for 1000 therefore holds until 1100.
TEST_F(SqliteTopics, LeaseNackAckAndVisibility) {
  ok(sqlite_register_subscription(storage(), subscription("s")));
  const std::string m1 = append(), m2 = append();
  EXPECT_TRUE(ok(sqlite_lease_topic_messages(storage(), "news", "s", 0, 1000, 100)).empty());
  EXPECT_TRUE(ok(sqlite_lease_topic_messages(storage(), "news", "nobody", 5, 1000, 100)).empty());
  EXPECT_EQ(ids(ok(sqlite_lease_topic_messages(storage(), "news", "s", 1, 1000, 100))), std::vector<std::string>{m1});
  // The limit leaves room for five, but m1 is held until 1100, so only m2 comes, held until 1200.
  EXPECT_EQ(ids(ok(sqlite_lease_topic_messages(storage(), "news", "s", 5, 1000, 200))), std::vector<std::string>{m2});
  EXPECT_TRUE(ok(sqlite_lease_topic_messages(storage(), "news", "s", 5, 1000, 500)).empty());  // both leased

  // A nack ends the lease early: at 600 m1 would otherwise be held for another 500. The attempts
  // count goes up with each lease, hence 2.
  EXPECT_TRUE(ok(sqlite_nack_message(storage(), "news", "s", m1)));
  EXPECT_EQ(ids(ok(sqlite_lease_topic_messages(storage(), "news", "s", 5, 1000, 600))), std::vector<std::string>{m1});
  EXPECT_EQ(count("SELECT attempts FROM topic_deliveries WHERE message_id = '" + m1 + "'"), 2);

  EXPECT_TRUE(ok(sqlite_ack_message(storage(), "news", "s", m1)));
  // An acked delivery is settled, so neither a second ack nor a late nack can reopen it.
  EXPECT_FALSE(ok(sqlite_ack_message(storage(), "news", "s", m1)));
  EXPECT_FALSE(ok(sqlite_nack_message(storage(), "news", "s", m1)));
  // m2's lease ran out at 1200: handed out again; the acked m1 never is.
  EXPECT_EQ(ids(ok(sqlite_lease_topic_messages(storage(), "news", "s", 5, 1000, 1200))), std::vector<std::string>{m2});
}

TEST_F(SqliteTopics, ConcurrentLeasesHandEachMessageOutOnceWithoutLockFailures) {
  ok(sqlite_register_subscription(storage(), subscription("s")));
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) append();
  std::mutex mu;
  std::vector<std::string> leased;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (true) {
        // The time is fixed at 100 and the lease lasts an hour, so no lease can run out during the
        // test. An id seen twice was really handed out twice.
        auto got = sqlite_lease_topic_messages(storage(), "news", "s", 3, 3600000, 100);
        // Locked only after the lease call, so that the calls themselves overlap. The mutex guards
        // just the two vectors.
        std::lock_guard lock(mu);
        if (!got) {
          failures.push_back(got.error().display());
          return;
        }
        if (got->empty()) return;
        for (auto& m : *got) leased.push_back(m.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<std::string> distinct(leased.begin(), leased.end());
  // The total alone would miss one message lost and another doubled; the distinct count catches
  // that.
  EXPECT_EQ(leased.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMessages));
}

TEST_F(SqliteTopics, PurgeByExpiryCursorsAndAcks) {
  ok(sqlite_register_subscription(storage(), subscription("a")));
  ok(sqlite_register_subscription(storage(), subscription("b")));
  // The first message expires at 50, before the purges at 100; the other three have no expiry.
  const std::string expired = append(50), m1 = append(), m2 = append(), m3 = append();
  EXPECT_TRUE(ok(sqlite_ack_topic_cursor(storage(), "news", "a", m2)));
  // b has no cursor yet: only the expired message goes.
  EXPECT_EQ(ok(sqlite_purge_topic_messages(storage(), 100, 10000)), 1);
  // Cursors now stand at m2 for a and m1 for b. Only m1 is behind both, so m2 has to stay for b.
  EXPECT_TRUE(ok(sqlite_ack_topic_cursor(storage(), "news", "b", m1)));
  EXPECT_EQ(ok(sqlite_purge_topic_messages(storage(), 100, 10000)), 1);  // up to the smaller cursor
  EXPECT_EQ(strings("SELECT id FROM topic_messages ORDER BY id"), (std::vector<std::string>{m2, m3}));
  EXPECT_EQ(ok(sqlite_purge_topic_messages(storage(), 100, 0)), 0);

  // A topic consumed by leases: a message goes once every leasing subscription acked it.
  exec("DELETE FROM topic_subscriptions");
  // Clearing both tables removes the cursors, so that what follows depends on acks alone.
  exec("DELETE FROM topic_messages");
  ok(sqlite_register_subscription(storage(), subscription("x")));
  ok(sqlite_register_subscription(storage(), subscription("y")));
  const std::string l1 = append(), l2 = append();
  ok(sqlite_lease_topic_messages(storage(), "news", "x", 5, 1000, 100));
  ok(sqlite_lease_topic_messages(storage(), "news", "y", 5, 1000, 100));
  for (const char* s : {"x", "y"}) EXPECT_TRUE(ok(sqlite_ack_message(storage(), "news", s, l1)));
  // y has leased l2 but not acked it, which keeps l2 through the purge.
  EXPECT_TRUE(ok(sqlite_ack_message(storage(), "news", "x", l2)));
  EXPECT_EQ(ok(sqlite_purge_topic_messages(storage(), 100, 10000)), 1);
  EXPECT_EQ(strings("SELECT id FROM topic_messages"), std::vector<std::string>{l2});
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries WHERE message_id = '" + l1 + "'"), 0);
}

TEST_F(SqliteTopics, APurgeThatFailsPartWayKeepsMessagesAndDeliveriesTogether) {
  ok(sqlite_register_subscription(storage(), subscription("x")));
  const std::string m = append();
  ok(sqlite_lease_topic_messages(storage(), "news", "x", 5, 1000, 100));
  EXPECT_TRUE(ok(sqlite_ack_message(storage(), "news", "x", m)));
  // ABORT undoes only the failing statement. If the purge did not run its deletes in one
  // transaction, the message could be gone while its delivery row stayed.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON topic_deliveries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(sqlite_purge_topic_messages(storage(), 100, 10000));
  EXPECT_EQ(strings("SELECT id FROM topic_messages"), std::vector<std::string>{m});
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries WHERE message_id = '" + m + "'"), 1);

  exec("DROP TRIGGER refuse");
  // The same purge succeeds once the trigger is gone, so the failed one left nothing that blocks a
  // retry.
  EXPECT_EQ(ok(sqlite_purge_topic_messages(storage(), 100, 10000)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM topic_messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries"), 0);
}

TEST_F(SqliteTopics, EphemeralSubscriptionsAreReapedAfterAMinute) {
  const std::int64_t now = 10000000;
  SubEntry young = subscription("young");
  young.owner_worker_id = "gone";
  // Half a minute old: its owner is gone, but it is still within the minute. The others, at 61
  // seconds, are just past it.
  young.created_at = now - 30000;
  SubEntry old = subscription("old");
  old.owner_worker_id = "gone";
  old.created_at = now - 61000;
  SubEntry alive = subscription("alive");
  alive.owner_worker_id = "live";
  alive.created_at = now - 61000;
  SubEntry durable = subscription("durable");
  durable.created_at = now - 61000;
  for (const auto& s : {young, old, alive, durable}) ok(sqlite_register_subscription(storage(), s));
  // Only "old" has both an owner missing from the live list and an age over a minute. "durable"
  // has no owner, so its age does not matter.
  EXPECT_EQ(ok(sqlite_reap_ephemeral_subscriptions_at(storage(), {"live"}, now)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM topic_subscriptions WHERE subscription_name = 'old'"), 0);
  // An empty list means every owner is gone, so "alive" goes now, leaving "young" and "durable".
  EXPECT_EQ(ok(sqlite_reap_ephemeral_subscriptions_at(storage(), {}, now)), 1);  // no live worker at all
  EXPECT_EQ(count("SELECT count(*) FROM topic_subscriptions"), 2);
}

TEST(TopicMessageIds, SuccessorKeepsTextOrderAndTheVersionBits) {
  struct Case {
    std::string id;
    std::optional<std::string> next;
  };
  // The successor adds one to the id and carries around the fixed version and variant bits: after
  // bfff-ffffffffffff the last groups restart at 8000-000000000000 and 7abc becomes 7abd. When
  // 7fff is full too, the carry reaches the timestamp, 1c2d to 1c2e. Upper case is refused, as it
  // would sort differently as text.
  const Case cases[] = {
      {"0190a5b4-1c2d-7abc-8def-0123456789ab", "0190a5b4-1c2d-7abc-8def-0123456789ac"},
      {"0190a5b4-1c2d-7abc-bfff-ffffffffffff", "0190a5b4-1c2d-7abd-8000-000000000000"},
      {"0190a5b4-1c2d-7fff-bfff-ffffffffffff", "0190a5b4-1c2e-7000-8000-000000000000"},
      {"not-an-id", std::nullopt},
      {"0190A5B4-1C2D-7ABC-8DEF-0123456789AB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto next = uuid_v7_successor(c.id);
    EXPECT_EQ(next, c.next);
    if (next) {
      EXPECT_GT(*next, c.id);
    }
  }
  const std::string largest = "ffffffff-ffff-7000-8000-000000000000";
  // The fresh id sorts below the largest stored one, so the successor of the largest is used
  // instead.
  EXPECT_EQ(next_topic_message_id("0190a5b4-1c2d-7abc-8def-0123456789ab", largest),
            "ffffffff-ffff-7000-8000-000000000001");
  EXPECT_EQ(next_topic_message_id("0190a5b4-1c2d-7abc-8def-0123456789ab", std::nullopt),
            "0190a5b4-1c2d-7abc-8def-0123456789ab");
}

TEST_F(SqliteTopics, AppendAboveAnIdFromTheFutureStaysInOrder) {
  // An id like this can come from a clock far ahead. Appending by the present clock would sort
  // below it, and a cursor already past it would skip the new message.
  exec(
      "INSERT INTO topic_messages (id, topic, payload, created_at) VALUES "
      "('ffffffff-ffff-7000-8000-000000000000', 'news', x'00', 1)");
  const std::string next = append();
  EXPECT_EQ(next, "ffffffff-ffff-7000-8000-000000000001");
}

// The danger here is a message committed with an id below one the reader has already acked: the
// cursor would pass it for good. Pages of two make the reader ack often while both writers are
// busy.
TEST_F(SqliteTopics, TwoProcessesAppendingWhileAReaderFollowsItsCursor) {
  constexpr int kPerWriter = 600;
  ok(sqlite_register_subscription(storage(), subscription("reader")));
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      // Each child opens its own store, since a SQLite connection must not be carried across a
      // fork. It leaves through _exit, so the parent's fixture is not torn down in the child.
      auto opened = sqlite_open(path(), 2, false);
      if (!opened) _exit(2);
      for (int i = 0; i < kPerWriter; ++i) {
        // The sequence is split into two bytes: 599 becomes 2 and 87, and the reader puts it
        // together again as 2 * 256 + 87.
        const Bytes payload{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i & 0xFF)};
        if (!sqlite_append_topic_message(*opened, "news", payload, std::nullopt, std::nullopt, std::nullopt)) _exit(3);
      }
      _exit(0);
    }
  }
  std::set<std::pair<int, int>> seen;  // (writer, sequence)
  int finished = 0;
  auto drain = [&] {
    while (true) {
      auto page = ok(sqlite_read_topic_messages(storage(), "news", "reader", 2));
      if (page.empty()) return;
      for (const auto& m : page) {
        ASSERT_EQ(m.payload.size(), 3u);
        EXPECT_TRUE(seen.insert({m.payload[0], m.payload[1] << 8 | m.payload[2]}).second) << "read twice";
      }
      ASSERT_TRUE(ok(sqlite_ack_topic_cursor(storage(), "news", "reader", page.back().id)));
    }
  };
  while (finished < 2) {
    drain();
    int status = 0;
    // WNOHANG returns 0 while both writers still run, so the loop goes back to reading instead of
    // blocking.
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ++finished;
    }
  }
  // Picks up what was written between the last read and the end of the last writer.
  drain();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kPerWriter));
  EXPECT_EQ(count("SELECT count(*) FROM topic_messages"), 2 * kPerWriter);
}

}  // namespace
}  // namespace tarvok::testing

// Topics on each SQL backend, through the Storage handle: declaration, subscriptions, the log with
// its cursor readers and leasing consumers, statistics, reaping and the purge, and the races of
// several processes or threads on one store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "storage/sql_common/topic_message_ids.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Everything happens on the topic news unless a test overrides it, and raw SQL sets up or inspects
// what the handle does not expose directly.
class Topics : public BackendStoreTest {
 protected:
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
  void subscribe(const SubEntry& s) { ok(store().register_subscription(s)); }
  std::string append(std::optional<std::int64_t> expires_at = std::nullopt) {
    ok(store().append_topic_message("news", Bytes{1}, std::nullopt, std::nullopt, expires_at));
    // Takes the greatest id as the new message's id. That holds because ids grow in text order and
    // no other writer is active when the tests use this helper.
    auto newest = strings("SELECT max(id) FROM topic_messages");
    return newest.empty() ? std::string() : newest[0];
  }
  // The caller passes the current time, so a test can let leases run out by naming a later time
  // instead of sleeping.
  std::vector<std::string> lease(const std::string& name, std::int64_t limit, std::int64_t visibility_ms,
                                 std::int64_t now) {
    return ids(ok(store().lease_topic_messages("news", name, limit, visibility_ms, now)));
  }
  static std::vector<std::string> ids(const std::vector<TopicMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
  }
  // Makes every delete of a delivery row fail (or lets them pass again).
  void refuse_delivery_deletes(bool refuse) {
    if (backend() == TestBackend::Postgres) {
      if (refuse) {
        // A PostgreSQL trigger calls a function, so one is created first. It stays behind when the
        // trigger is dropped, and creating it again would fail, so call this with true only once
        // per store.
        exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
        exec("CREATE TRIGGER refuse BEFORE DELETE ON topic_deliveries FOR EACH ROW EXECUTE FUNCTION refuse()");
      } else {
        exec("DROP TRIGGER refuse ON topic_deliveries");
      }
    } else if (refuse) {
      // In SQLite, ABORT undoes the failing statement but leaves the surrounding transaction open,
      // so the purge has to roll back its earlier work itself.
      exec("CREATE TRIGGER refuse BEFORE DELETE ON topic_deliveries BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
      exec("DROP TRIGGER refuse");
    }
  }
  // Runs `body(store)` in `n` child processes, each on its own handle of this store; every child
  // must exit 0. `body` gets the child's index and answers its exit code.
  template <class F>
  void in_processes(
      int n, F&& body, std::function<void()> meanwhile = [] {}) {
    // Children are forked one after another and start work at once, so the first may be running
    // before the last exists.
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Database connections must not be carried across a fork, so the child opens its own
        // before touching the store.
        Storage own = reopen();
        // Leaves without running the parent's inherited exit handlers or test teardown. The locals
        // of body are already destroyed here, so its files are closed.
        _exit(body(own, i));
      }
      children.push_back(pid);
    }
    int finished = 0;
    while (finished < n) {
      meanwhile();
      int status = 0;
      // WNOHANG returns 0 while no child has ended, which lets meanwhile run again between polls.
      // Each child is reaped once and counted towards n.
      const pid_t done = waitpid(-1, &status, WNOHANG);
      if (done > 0) {
        // A child killed by a signal fails this too, since only a normal exit with code 0 passes.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ++finished;
      } else if (done < 0) {
        ADD_FAILURE() << "waitpid failed";
        return;
      }
    }
  }
  // Holds the files through which child processes hand results back, because a child's changes to
  // memory do not reach the parent.
  TempDir scratch_;
};

TEST_P(Topics, Declare) {
  auto fanout = store().declare_topic("news", TopicMode::Fanout, std::nullopt);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().display(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = store().declare_topic("news", TopicMode::Log, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "config error: topic retention_ms must be non-negative");
  // Neither refused declaration may leave a topic behind.
  EXPECT_EQ(ok(store().get_topic("news")), std::nullopt);

  ok(store().declare_topic("news", TopicMode::Log, 5000));
  // An artificial creation time shows that declaring again updates the topic without resetting
  // created_at.
  exec("UPDATE topics SET created_at = 1");
  ok(store().declare_topic("news", TopicMode::Log, std::nullopt));
  // A re-declaration without retention keeps the stored one on SQLite and clears it on PostgreSQL.
  const std::optional<std::int64_t> kept =
      backend() == TestBackend::Postgres ? std::nullopt : std::optional<std::int64_t>(5000);
  EXPECT_EQ(ok(store().get_topic("news")), (TopicEntry{"log", kept, 1}));
  // Zero is a valid retention, distinct from none, and marks the lower bound next to the refused
  // -1.
  ok(store().declare_topic("news", TopicMode::Log, 0));
  EXPECT_EQ(ok(store().get_topic("news"))->retention_ms, 0);
  auto declared = ok(store().list_declared_topics());
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].name, "news");
}

TEST_P(Topics, ReRegistrationKeepsPauseCursorAndUnsetValues) {
  SubEntry first = subscription("s");
  first.priority = 5;
  first.owner_worker_id = "w";
  subscribe(first);
  // The result tells whether a subscription matched, so an unknown name gives false and no error.
  EXPECT_TRUE(ok(store().set_subscription_active("news", "s", false)));
  EXPECT_FALSE(ok(store().set_subscription_active("news", "nobody", false)));
  const std::string m = append();
  EXPECT_TRUE(ok(store().ack_topic_cursor("news", "s", m)));
  // This registration leaves priority and owner unset, so the stored values stay, while the queue
  // it does set replaces the old one. Pause and cursor survive as well, so a restarting worker
  // does not resume a paused subscription or read old messages again.
  SubEntry again = subscription("s");
  again.queue = "q2";
  subscribe(again);
  auto all = ok(store().list_subscriptions());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].active);
  EXPECT_EQ(all[0].cursor, m);
  EXPECT_EQ(all[0].priority, 5);
  EXPECT_EQ(all[0].owner_worker_id, "w");
  EXPECT_EQ(all[0].queue, "q2");
  EXPECT_TRUE(ok(store().list_topic_subscriptions("news")).empty());  // paused
  EXPECT_TRUE(ok(store().unsubscribe("news", "s")));
  EXPECT_FALSE(ok(store().unsubscribe("news", "s")));
}

TEST_P(Topics, ActiveSubscriptionsOfATopicOldestFirstThenByName) {
  SubEntry b = subscription("b"), a = subscription("a"), old = subscription("z"), other = subscription("o");
  // a and b tie at 2000, so the name decides between them, while z comes first by its age. They
  // are registered in another order, so insertion order alone would fail.
  a.created_at = b.created_at = 2000;
  old.created_at = 1000;
  other.topic = "elsewhere";
  for (const auto& s : {b, a, old, other}) subscribe(s);
  std::vector<std::string> names;
  for (const auto& s : ok(store().list_topic_subscriptions("news"))) names.push_back(s.subscription_name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b"}));
}

TEST_P(Topics, ReadAfterTheCursorWhichOnlyMovesForward) {
  subscribe(subscription("s"));
  subscribe(subscription("f", "fanout"));
  const std::string m1 = append(), m2 = append(), m3 = append();
  // Reading leaves the cursor where it was: the ack of m2 below still counts as a move forward.
  EXPECT_EQ(ids(ok(store().read_topic_messages("news", "s", 2))), (std::vector<std::string>{m1, m2}));
  EXPECT_TRUE(ok(store().read_topic_messages("news", "s", 0)).empty());
  // A fanout subscription has no place in the log: it reads nothing here, and its ack below is
  // refused.
  EXPECT_TRUE(ok(store().read_topic_messages("news", "f", 10)).empty());
  EXPECT_TRUE(ok(store().ack_topic_cursor("news", "s", m2)));
  // An ack must lie strictly beyond the cursor, so repeating m2 or going back to m1 gives false
  // and changes nothing.
  EXPECT_FALSE(ok(store().ack_topic_cursor("news", "s", m2)));
  EXPECT_FALSE(ok(store().ack_topic_cursor("news", "s", m1)));
  EXPECT_FALSE(ok(store().ack_topic_cursor("news", "f", m3)));
  EXPECT_EQ(ids(ok(store().read_topic_messages("news", "s", 10))), std::vector<std::string>{m3});

  auto stats = ok(store().topic_log_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].cursor, m2);
  // Lag counts the messages after the cursor, here just m3. Once m3 is acked the lag is 0 and
  // there is no oldest age to report.
  EXPECT_EQ(stats[0].lag, 1);
  EXPECT_TRUE(stats[0].oldest_unacked_age_ms);
  EXPECT_TRUE(ok(store().ack_topic_cursor("news", "s", m3)));
  stats = ok(store().topic_log_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].lag, 0);
  EXPECT_EQ(stats[0].oldest_unacked_age_ms, std::nullopt);
}

TEST_P(Topics, LeaseNackAckAndVisibility) {
  subscribe(subscription("s"));
  const std::string m1 = append(), m2 = append();
  EXPECT_TRUE(lease("s", 0, 1000, 100).empty());
  EXPECT_TRUE(lease("nobody", 5, 1000, 100).empty());
  // Each lease ends at its own time plus visibility: m1 taken at 100 is held until 1100, m2 taken
  // at 200 until 1200. At 500 nothing is free.
  EXPECT_EQ(lease("s", 1, 1000, 100), std::vector<std::string>{m1});
  EXPECT_EQ(lease("s", 5, 1000, 200), std::vector<std::string>{m2});
  EXPECT_TRUE(lease("s", 5, 1000, 500).empty());  // both leased

  EXPECT_FALSE(ok(store().ack_message("news", "s", "never-leased")));
  // A nack gives the message back at once, so m1 is leased again at 600, well before 1100, and its
  // attempts rise to 2.
  EXPECT_TRUE(ok(store().nack_message("news", "s", m1)));
  EXPECT_EQ(lease("s", 5, 1000, 600), std::vector<std::string>{m1});
  EXPECT_EQ(count("SELECT attempts FROM topic_deliveries WHERE message_id = '" + m1 + "'"), 2);

  EXPECT_TRUE(ok(store().ack_message("news", "s", m1)));
  // An acked delivery is final: neither a second ack nor a nack changes it.
  EXPECT_FALSE(ok(store().ack_message("news", "s", m1)));
  EXPECT_FALSE(ok(store().nack_message("news", "s", m1)));
  // m2's lease ran out at 1200: handed out again; the acked m1 never is.
  EXPECT_EQ(lease("s", 5, 1000, 1200), std::vector<std::string>{m2});
  // The lease taken at 1200 ended at 2200, so an unacked m2 is handed out a third time.
  EXPECT_EQ(lease("s", 5, 1000, 9000), std::vector<std::string>{m2});
}

// Time stands still at 100 and a lease lasts an hour, so none can run out, and a message seen
// twice can only come from two leases racing.
TEST_P(Topics, ConcurrentLeasesHandEachMessageOutOnceWithoutLockFailures) {
  subscribe(subscription("s"));
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) append();
  std::mutex mu;
  std::vector<std::string> leased;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (true) {
        // The lease is taken before the mutex, so the four threads really overlap in the store.
        // The mutex guards just the two result vectors.
        auto got = store().lease_topic_messages("news", "s", 3, 3600000, 100);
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
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<std::string> distinct(leased.begin(), leased.end());
  // The total must match as well as the distinct count, since a duplicate could otherwise hide a
  // lost message.
  EXPECT_EQ(leased.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMessages));
}

TEST_P(Topics, TwoProcessesLeasingOneSubscriptionTakeEachMessageOncePerWindow) {
  subscribe(subscription("s"));
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) append();
  // Read once before the fork, so both children lease at the same moment and within the same
  // window.
  const std::int64_t now = now_ms();
  in_processes(2, [&](const Storage& own, int index) {
    // Each child writes a file of its own, which the parent reads after both have ended.
    std::ofstream out(scratch_.file("leased-" + std::to_string(index)));
    while (true) {
      auto got = own.lease_topic_messages("news", "s", 2, 3600000, now);
      // The exit code carries the outcome: 3 reports a storage error to the parent and 0 means
      // nothing was left to lease.
      if (!got) return 3;
      if (got->empty()) return 0;
      for (const auto& m : *got) out << m.id << "\n";
      out.flush();
    }
  });
  // A multiset keeps repeated ids, so a message leased by both children would push the size above
  // 300.
  std::multiset<std::string> leased;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(scratch_.file("leased-" + std::to_string(i)));
    for (std::string id; std::getline(in, id);) leased.insert(id);
  }
  EXPECT_EQ(leased.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(leased.begin(), leased.end()).size(), static_cast<std::size_t>(kMessages));
  // A second attempt would mean a message was leased again inside its window, even if the files
  // did not show it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_deliveries WHERE attempts <> 1"), 0);
}

TEST_P(Topics, AnAckThatRacesAReleaseStaysAcked) {
  subscribe(subscription("s"));
  constexpr int kMessages = 300;
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(append());
  // Every lease has run out at once, so the leaser below keeps re-leasing what the acker acks.
  ASSERT_EQ(lease("s", kMessages, 0, 100).size(), static_cast<std::size_t>(kMessages));
  std::atomic<bool> acking{true};
  std::vector<std::string> acked;
  std::thread acker([&] {
    for (const std::string& id : messages) {
      // The leases are writes of this process too: on SQLite the ack waits its turn at the write
      // gate, never SQLite's busy time-out.
      auto done = store().ack_message("news", "s", id);
      if (!done) {
        ADD_FAILURE() << "ack refused: " << done.error().display();
      } else if (*done) {
        // Counts acks that answered true. All 300 must, since a lease running in between may not
        // make an ack miss its row.
        acked.push_back(id);
      }
    }
    // Reached even after a refused ack, because the loop does not return early. Otherwise the main
    // thread would go on leasing forever.
    acking = false;
  });
  while (acking) ok(store().lease_topic_messages("news", "s", 20, 0, 200));
  acker.join();
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(kMessages));
  // A new lease updates the same delivery row that the ack marks, so it must never clear that
  // mark.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_deliveries WHERE NOT acked"), 0);
  EXPECT_TRUE(lease("s", kMessages, 0, 300).empty());
}

TEST_P(Topics, PurgeByExpiryCursorsAndAcks) {
  subscribe(subscription("a"));
  subscribe(subscription("b"));
  const std::string expired = append(100), m1 = append(), m2 = append(), m3 = append();
  // Cursor a passes m1 and m2, but b has read nothing, and a message stays until every log
  // subscription is past it.
  EXPECT_TRUE(ok(store().ack_topic_cursor("news", "a", m2)));
  // b has no cursor yet: only the expired message goes (expires_at equal to now counts).
  EXPECT_EQ(ok(store().purge_topic_messages(100, 10000)), 1);
  EXPECT_TRUE(ok(store().ack_topic_cursor("news", "b", m1)));
  // The cursors are at m2 and m1, so the smaller one decides and just m1 goes. m2 stays for b
  // although a is done with it.
  EXPECT_EQ(ok(store().purge_topic_messages(100, 10000)), 1);  // up to the smaller cursor
  EXPECT_EQ(strings("SELECT id FROM topic_messages ORDER BY id"), (std::vector<std::string>{m2, m3}));
  EXPECT_EQ(ok(store().purge_topic_messages(100, 0)), 0);

  // A topic consumed by leases: a message goes once every leasing subscription acked it.
  exec("DELETE FROM topic_subscriptions");
  // Together with the subscriptions removed above, this keeps the cursors and messages of the
  // first half out of the lease counts.
  exec("DELETE FROM topic_messages");
  subscribe(subscription("x"));
  subscribe(subscription("y"));
  const std::string l1 = append(), l2 = append();
  lease("x", 5, 1000, 100);
  lease("y", 5, 1000, 100);
  for (const char* s : {"x", "y"}) EXPECT_TRUE(ok(store().ack_message("news", s, l1)));
  // l2 is acked by x but still leased to y, so the purge below may take l1 alone.
  EXPECT_TRUE(ok(store().ack_message("news", "x", l2)));
  EXPECT_EQ(ok(store().purge_topic_messages(100, 10000)), 1);
  EXPECT_EQ(strings("SELECT id FROM topic_messages"), std::vector<std::string>{l2});
  // Delivery rows leave together with their message, so none is left pointing at an id that no
  // longer exists.
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries WHERE message_id = '" + l1 + "'"), 0);
}

TEST_P(Topics, APurgeWhoseDeliveryDeleteFailsLeavesTheMessagesInPlace) {
  subscribe(subscription("x"));
  const std::string m = append();
  lease("x", 5, 1000, 100);
  // The only leasing subscription has acked the message, so it is due for purging and just the
  // trigger stands in the way.
  EXPECT_TRUE(ok(store().ack_message("news", "x", m)));
  refuse_delivery_deletes(true);
  // Message and delivery deletes must succeed or fail as one. If the message went alone, its
  // delivery row would be orphaned.
  EXPECT_FALSE(store().purge_topic_messages(100, 10000));
  EXPECT_EQ(strings("SELECT id FROM topic_messages"), std::vector<std::string>{m});
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries WHERE message_id = '" + m + "'"), 1);

  refuse_delivery_deletes(false);
  // Once the trigger is gone the same purge succeeds, so the failure left nothing half done or
  // locked.
  EXPECT_EQ(ok(store().purge_topic_messages(100, 10000)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM topic_messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM topic_deliveries"), 0);
}

TEST_P(Topics, EphemeralSubscriptionsAreReapedAfterAMinute) {
  const std::int64_t now = now_ms();
  SubEntry young = subscription("young");
  young.owner_worker_id = "gone";
  young.created_at = now - 30000;
  SubEntry old = subscription("old");
  old.owner_worker_id = "gone";
  // Reaping needs three things: not durable, an owner missing from the live list, and an age over
  // a minute. 61000 ms is just past that limit, and 30000 ms protects young although its owner is
  // gone.
  old.created_at = now - 61000;
  SubEntry alive = subscription("alive");
  alive.owner_worker_id = "live";
  alive.created_at = now - 61000;
  SubEntry durable = subscription("durable");
  durable.created_at = now - 61000;
  // Durable with an owner: it outlives the owner, cursor and all.
  SubEntry durable_owned = subscription("durable-owned");
  durable_owned.owner_worker_id = "gone";
  durable_owned.created_at = now - 61000;
  for (SubEntry* s : {&young, &old, &alive}) s->durable = false;
  for (const auto& s : {young, old, alive, durable, durable_owned}) subscribe(s);
  EXPECT_EQ(ok(store().reap_ephemeral_subscriptions({"live"})), 1);
  EXPECT_EQ(count("SELECT count(*) FROM topic_subscriptions WHERE subscription_name = 'old'"), 0);
  // An empty list means that no worker is alive, not that the filter is off, so alive now loses
  // its owner and is reaped.
  EXPECT_EQ(ok(store().reap_ephemeral_subscriptions({})), 1);  // no live worker at all
  EXPECT_EQ(strings("SELECT subscription_name FROM topic_subscriptions ORDER BY subscription_name"),
            (std::vector<std::string>{"durable", "durable-owned", "young"}));
}

TEST_P(Topics, BacklogCountsTheJobsOfEachSubscription) {
  subscribe(subscription("mail", "fanout"));
  subscribe(subscription("idle", "fanout"));
  EnqueueRequest r = request();
  // The job is enqueued directly and not published, so these notes are its only link to the
  // subscription.
  r.notes = R"({"topic":"news","subscription":"mail"})";
  const std::string pending = enqueue(r), running = enqueue(r);
  set("status = 1", running);
  auto stats = ok(store().topic_backlog_stats());
  // idle has no jobs and still gets a row, with zero counts and no age.
  ASSERT_EQ(stats.size(), 2u);
  std::sort(stats.begin(), stats.end(), [](auto& a, auto& b) { return a.subscription < b.subscription; });
  EXPECT_EQ(stats[0].subscription, "idle");
  EXPECT_EQ(stats[0].pending + stats[0].running, 0);
  EXPECT_FALSE(stats[0].oldest_pending_age_ms.has_value());
  EXPECT_EQ(stats[1].subscription, "mail");
  EXPECT_EQ(stats[1].pending, 1);
  EXPECT_EQ(stats[1].running, 1);
  EXPECT_TRUE(stats[1].oldest_pending_age_ms.has_value());
}

// An id made from the current clock would sort below the stored one, and a reader whose cursor had
// passed that one would skip the new message. The append therefore continues from the largest id,
// and the last digit goes from 0 to 1.
TEST_P(Topics, AppendAboveAnIdFromTheFutureStaysInOrder) {
  const std::string first = append();
  exec("UPDATE topic_messages SET id = 'ffffffff-ffff-7000-8000-000000000000' WHERE id = '" + first + "'");
  EXPECT_EQ(append(), "ffffffff-ffff-7000-8000-000000000001");
}

// If a message became visible below an id the reader had already acked, the cursor would skip it
// for good and the final count would fall short of 1200.
TEST_P(Topics, TwoProcessesAppendingWhileAReaderFollowsItsCursor) {
  constexpr int kPerWriter = 600;
  subscribe(subscription("reader"));
  std::set<std::pair<int, int>> seen;  // (writer, sequence)
  auto drain = [&] {
    while (true) {
      // Pages of 2 move the cursor often, which gives the writers many chances to commit around
      // it.
      auto page = ok(store().read_topic_messages("news", "reader", 2));
      if (page.empty()) return;
      for (const auto& m : page) {
        ASSERT_EQ(m.payload.size(), 3u);
        // Rebuilds writer and sequence from the three bytes; the shift binds tighter than the or.
        // Sequence 599 travels as 2 and 87, and 2 * 256 + 87 is 599 again. A failed insert into
        // the set means the message was read before.
        EXPECT_TRUE(seen.insert({m.payload[0], m.payload[1] << 8 | m.payload[2]}).second) << "read twice";
      }
      // The last id of a page lies beyond the cursor, so this ack must move it. If it did not, the
      // loop would read the same page again.
      ASSERT_TRUE(ok(store().ack_topic_cursor("news", "reader", page.back().id)));
    }
  };
  in_processes(
      2,
      [&](const Storage& own, int w) {
        for (int i = 0; i < kPerWriter; ++i) {
          const Bytes payload{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i & 0xFF)};
          if (!own.append_topic_message("news", payload, std::nullopt, std::nullopt, std::nullopt)) return 3;
        }
        return 0;
      },
      drain);
  // Polling stops once the last child is reaped, with no further drain, so messages written near
  // the end are collected here.
  drain();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kPerWriter));
  EXPECT_EQ(count("SELECT count(*) FROM topic_messages"), 2 * kPerWriter);
}

TARVOK_STORAGE_BACKENDS(Topics, TestBackend::Sqlite, TestBackend::Postgres);

TEST(TopicMessageIds, SuccessorKeepsTextOrderAndTheVersionBits) {
  struct Case {
    std::string id;
    std::optional<std::string> next;
  };
  // Adding 1 must step over the fixed version digit 7 and the variant bits. When the last two
  // groups are full at bfff-ffffffffffff, the carry moves 7abc to 7abd and they restart at 8000.
  // When 7fff is full too, it reaches the time part, 1c2d to 1c2e. Upper-case ids are refused,
  // since they would sort differently as text.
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
      // Compared as strings, because the message ids are text and must keep their order as text.
      EXPECT_GT(*next, c.id);
    }
  }
  const std::string largest = "ffffffff-ffff-7000-8000-000000000000";
  // The proposed id is below the largest stored one, so the successor of the largest is used. With
  // nothing stored, the proposal is kept unchanged.
  EXPECT_EQ(next_topic_message_id("0190a5b4-1c2d-7abc-8def-0123456789ab", largest),
            "ffffffff-ffff-7000-8000-000000000001");
  EXPECT_EQ(next_topic_message_id("0190a5b4-1c2d-7abc-8def-0123456789ab", std::nullopt),
            "0190a5b4-1c2d-7abc-8def-0123456789ab");
}

}  // namespace
}  // namespace tarvok::testing

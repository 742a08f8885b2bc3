// The topic statements on real SQLite files and PostgreSQL schemas: declarations and
// registrations on conflict, the lease cycle, the forward-only cursor, the reaper's and the
// purge's boundaries and its id budget, and the backlog rows without a topic.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/statement_test_support.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "support/pg_test_schema.hpp"

namespace tarvok::sql {
namespace {

using Strings = std::vector<std::string>;

// A registration of task "handle" on queue "default"; ephemeral when it names an owner.
SubEntry sub_entry(const std::string& topic, const std::string& name, std::string mode = "log",
                   std::optional<std::string> owner = std::nullopt, std::int64_t created_at = 100) {
  SubEntry s;
  s.topic = topic;
  s.subscription_name = name;
  s.task_name = "handle";
  s.queue = "default";
  // Naming an owner is what makes an entry ephemeral here, so a test that wants a durable entry
  // with an owner has to set the flag itself afterwards.
  s.durable = !owner;
  s.owner_worker_id = std::move(owner);
  s.created_at = created_at;
  s.mode = std::move(mode);
  return s;
}

// Fixture for the topic statements, run once per dialect by the instantiation at the end. d() is
// the dialect under test, and the expectations on exec() are about the number of rows a statement
// changed. The helpers turn rows into ids, names or short strings, so that a test can compare
// whole results with literals.
class TopicStatementsTest : public stmt_test::StatementDbTest {
 protected:
  // Message ids sort as their number: "m0001" < "m0002" < ...
  static std::string mid(int n) { return fmt::format("m{:04}", n); }

  // Stores one message with a one-byte payload. Without expires_at the message has no expiry,
  // which keeps it out of the expired selection of the purge tests.
  void publish(const std::string& topic, int n, std::optional<std::int64_t> expires_at = std::nullopt,
               std::int64_t created_at = 100) {
    TopicMessage m{mid(n), topic, {0x01}, std::nullopt, std::nullopt, created_at, expires_at};
    EXPECT_EQ(exec(insert_topic_messages(d(), m)), 1);
  }

  void subscribe(const SubEntry& s) { EXPECT_EQ(exec(upsert_topic_subscriptions(d(), s)), 1); }
  void subscribe(const std::string& topic, const std::string& name, std::string mode = "log",
                 std::optional<std::string> owner = std::nullopt, std::int64_t created_at = 100) {
    subscribe(sub_entry(topic, name, std::move(mode), std::move(owner), created_at));
  }

  std::vector<SubEntry> subscriptions() {
    // The rows are sorted here by topic and name, so the comparisons with literal lists do not
    // depend on the order in which the statement returns them.
    auto all = rows<SubEntry>(select_subscriptions_all(d()), [](auto& r) { return read_sub_entry(r); });
    std::sort(all.begin(), all.end(), [](const SubEntry& a, const SubEntry& b) {
      return std::tie(a.topic, a.subscription_name) < std::tie(b.topic, b.subscription_name);
    });
    return all;
  }

  // Shows what a lease at `now` would get without taking it, so a test can probe several times in
  // a row and the state stays as it was. The topic is fixed to "orders".
  Strings leasable(const std::string& sub, std::int64_t now, std::int64_t limit = 100) {
    auto msgs = rows<TopicMessage>(select_leasable_messages(d(), "orders", sub, now, limit),
                                   [](auto& r) { return read_topic_message(r); });
    Strings ids;
    for (const TopicMessage& m : msgs) ids.push_back(m.id);
    return ids;
  }

  // The lease transaction's writes: one upsert per selected message.
  Strings lease(const std::string& sub, std::int64_t now, std::int64_t visibility_ms) {
    Strings ids = leasable(sub, now);
    // The first upsert for a message creates its delivery with one attempt, a later one adds an
    // attempt and sets a new expiry. A lease at 1000 with a visibility of 500 is stored as running
    // out at 1500.
    for (const std::string& id : ids) exec(upsert_topic_deliveries(d(), "orders", sub, id, now + visibility_ms, now));
    return ids;
  }

  // Reads the stored delivery past the statements under test and joins it as "acked attempts
  // lease_expires_at", for example "0 1 1500" on SQLite. A missing row gives "none". The query
  // does not filter by topic, so a subscription name and message id must identify one row within a
  // test.
  std::string delivery(const std::string& sub, const std::string& id) {
    auto got = db().strings(fmt::format(
        "SELECT CAST(acked AS text) || ' ' || CAST(attempts AS text) || ' ' || CAST(lease_expires_at AS text) FROM "
        "topic_deliveries WHERE subscription_name = '{}' AND message_id = '{}'",
        sub, id));
    EXPECT_TRUE(got) << got.error().display();
    return got && !got->empty() ? got->front() : "none";
  }
  // Booleans print as 1/0 on SQLite and true/false on PostgreSQL.
  std::string b(bool v) { return d() == SqlDialect::Postgres ? (v ? "true" : "false") : (v ? "1" : "0"); }

  // An empty result means that the stored cursor is NULL. A missing subscription gives the same
  // value, but the row count expectation has failed by then.
  std::optional<std::string> cursor_of(const std::string& sub) {
    auto got = rows<std::optional<std::string>>(select_subscription_cursor(d(), "orders", sub),
                                                [](auto& r) { return r.opt_text(); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::nullopt : got.front();
  }
};

TEST_P(TopicStatementsTest, RedeclaringATopicReplacesItsRetentionAndKeepsItsCreation) {
  EXPECT_EQ(exec(upsert_topics(d(), "orders", std::nullopt, 100)), 1);
  // Reads the topic back through its own statement after each declaration. An empty NamedTopic
  // stands in for a missing row, so the comparison fails instead of front() being called on an
  // empty vector.
  auto read = [&] {
    auto got = rows<NamedTopic>(select_topic_by_name(d(), "orders"), [](auto& r) { return read_named_topic(r); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? NamedTopic{} : got.front();
  };
  EXPECT_EQ(read(), (NamedTopic{"orders", TopicEntry{"log", std::nullopt, 100}}));
  // The conflict path: the retention changes to 5000 while the creation time stays 100, although
  // this declaration carries 200.
  exec(upsert_topics(d(), "orders", std::int64_t{5000}, 200));
  EXPECT_EQ(read(), (NamedTopic{"orders", TopicEntry{"log", 5000, 100}}));
  // A declaration without a retention clears the stored 5000. An upsert that kept the old value
  // when given NULL would fail here.
  exec(upsert_topics(d(), "orders", std::nullopt, 300));
  EXPECT_EQ(read(), (NamedTopic{"orders", TopicEntry{"log", std::nullopt, 100}}));
  EXPECT_TRUE(
      rows<NamedTopic>(select_topic_by_name(d(), "missing"), [](auto& r) { return read_named_topic(r); }).empty());
  // Three declarations of one name leave a single row.
  EXPECT_EQ(rows<NamedTopic>(select_topics_all(d()), [](auto& r) { return read_named_topic(r); }).size(), 1u);
}

TEST_P(TopicStatementsTest, ReregisteringKeepsActiveCursorAndCreationAndClearsLeftOutSettings) {
  // The first registration fills the optional settings and names an owner, so that the second one,
  // which leaves them out, has something to clear.
  SubEntry first = sub_entry("orders", "billing", "log", "w1");
  first.queue = "q1";
  first.priority = 5;
  first.max_retries = 2;
  first.timeout_ms = 3000;
  subscribe(first);

  SubEntry stored = first;
  stored.active = true;  // whatever the entry says
  ASSERT_EQ(subscriptions(), std::vector<SubEntry>{stored});

  // Pausing and moving the cursor have statements of their own. Both run before the second
  // registration, because state that still had its initial value could not show whether the upsert
  // preserves it.
  EXPECT_EQ(exec(update_topic_subscriptions_active(d(), "orders", "billing", false)), 1);
  EXPECT_EQ(exec(update_topic_subscriptions_cursor(d(), "orders", "billing", mid(3))), 1);

  SubEntry again = sub_entry("orders", "billing", "fanout", std::nullopt, 900);
  again.task_name = "bill2";
  again.queue = "q2";
  exec(upsert_topic_subscriptions(d(), again));

  // The expectation starts from the new entry, so its queue, task and mode must be taken over and
  // its unset priority, retries, time-out and owner must replace the stored ones. The three fields
  // set below are the ones that survive from the old row.
  SubEntry want = again;
  want.active = false;  // still paused
  want.created_at = 100;
  want.cursor = mid(3);
  EXPECT_EQ(subscriptions(), std::vector<SubEntry>{want});

  // An unknown name is reported as zero changed rows and not as an error, and so is the second
  // delete below.
  EXPECT_EQ(exec(update_topic_subscriptions_active(d(), "orders", "nobody", true)), 0);
  EXPECT_EQ(exec(delete_topic_subscriptions_by_name(d(), "orders", "billing")), 1);
  EXPECT_EQ(exec(delete_topic_subscriptions_by_name(d(), "orders", "billing")), 0);
}

TEST_P(TopicStatementsTest, ActiveSubscriptionsOfATopicComeByCreationThenName) {
  // "b" is inserted before "a" with the same creation time, so insertion order cannot pass for
  // name order.
  subscribe("orders", "b", "fanout", std::nullopt, 200);
  subscribe("orders", "a", "fanout", std::nullopt, 200);
  subscribe("orders", "c", "fanout", std::nullopt, 100);
  // The paused subscription and the one on the other topic are the oldest two. If either filter
  // were lost, its row would come first in the result.
  subscribe("orders", "paused", "fanout", std::nullopt, 50);
  subscribe("other", "x", "fanout", std::nullopt, 10);
  exec(update_topic_subscriptions_active(d(), "orders", "paused", false));
  auto got =
      rows<SubEntry>(select_active_subscriptions_by_topic(d(), "orders"), [](auto& r) { return read_sub_entry(r); });
  Strings names;
  for (const SubEntry& s : got) names.push_back(s.subscription_name);
  EXPECT_EQ(names, (Strings{"c", "a", "b"}));
}

TEST_P(TopicStatementsTest, LeaseCycle) {
  subscribe("orders", "billing");
  subscribe("orders", "audit");
  for (int n = 1; n <= 3; ++n) publish("orders", n);
  // A message on another topic, which must not turn up in the lists for "orders".
  publish("other", 9);

  // Another subscription's lease hides nothing from this one.
  EXPECT_EQ(lease("audit", 1000, 500), (Strings{mid(1), mid(2), mid(3)}));
  EXPECT_EQ(leasable("billing", 1000), (Strings{mid(1), mid(2), mid(3)}));
  // The limit keeps the lowest ids, so a short batch takes the messages from the front.
  EXPECT_EQ(leasable("billing", 1000, 2), (Strings{mid(1), mid(2)}));

  EXPECT_EQ(lease("billing", 1000, 500), (Strings{mid(1), mid(2), mid(3)}));
  EXPECT_EQ(delivery("billing", mid(1)), b(false) + " 1 1500");
  // A live lease hides the message until it runs out; at exactly its expiry it is leasable (<=).
  EXPECT_EQ(leasable("billing", 1499), Strings{});
  EXPECT_EQ(leasable("billing", 1500), (Strings{mid(1), mid(2), mid(3)}));

  // ack: once, and only an unacknowledged delivery; a never-leased message has nothing to ack.
  EXPECT_EQ(exec(update_topic_deliveries_acked(d(), "orders", "billing", mid(1))), 1);
  EXPECT_EQ(exec(update_topic_deliveries_acked(d(), "orders", "billing", mid(1))), 0);
  // Giving back an acknowledged delivery changes nothing, so a late nack cannot bring a finished
  // message back.
  EXPECT_EQ(exec(update_topic_deliveries_lease(d(), "orders", "billing", mid(1))), 0);
  // mid(9) exists but was not leased, so there is no delivery row that the update could match.
  EXPECT_EQ(exec(update_topic_deliveries_acked(d(), "other", "billing", mid(9))), 0);
  EXPECT_EQ(delivery("billing", mid(1)), b(true) + " 1 1500");

  // nack: the lease ends at once, the attempt count stays.
  EXPECT_EQ(exec(update_topic_deliveries_lease(d(), "orders", "billing", mid(2))), 1);
  EXPECT_EQ(delivery("billing", mid(2)), b(false) + " 1 0");
  // At 1001 just mid(2) is free: mid(1) is acknowledged, and the lease on mid(3) runs until 1500.
  EXPECT_EQ(leasable("billing", 1001), Strings{mid(2)});

  // Three more leases of mid(2) count four attempts; the acknowledged mid(1) never returns.
  for (std::int64_t now : {1001, 2000, 3000}) {
    Strings got = lease("billing", now, 500);
    EXPECT_EQ(got.front(), mid(2)) << now;
    EXPECT_EQ(std::count(got.begin(), got.end(), mid(1)), 0) << now;
    // The nack sets the expiry back to 0, so mid(2) is free again in the next round whatever the
    // time, and the row ends as "4 0".
    exec(update_topic_deliveries_lease(d(), "orders", "billing", mid(2)));
  }
  EXPECT_EQ(delivery("billing", mid(2)), b(false) + " 4 0");
  // mid(3) was leased at 1000, 2000 and 3000, which makes three attempts, and the last lease ends
  // at 3000 + 500 = 3500.
  EXPECT_EQ(delivery("billing", mid(3)), b(false) + " 3 3500");
}

TEST_P(TopicStatementsTest, LeaseAndCursorSeeOnlyLogSubscriptions) {
  subscribe("orders", "logsub");
  subscribe("orders", "fansub", "fanout");
  EXPECT_EQ(texts(select_subscription_name_exists(d(), "orders", "logsub")), Strings{"logsub"});
  // The fanout subscription exists, yet the lookup reports it just like a missing name, because it
  // matches log subscriptions alone.
  EXPECT_EQ(texts(select_subscription_name_exists(d(), "orders", "fansub")), Strings{});
  EXPECT_EQ(texts(select_subscription_name_exists(d(), "orders", "missing")), Strings{});
  // The cursor update carries the same restriction on the mode, so it changes no row even though
  // the stored cursor is NULL and any id would be an advance.
  EXPECT_EQ(exec(update_topic_subscriptions_cursor(d(), "orders", "fansub", mid(1))), 0);
  EXPECT_EQ(
      rows<SubscriptionKeyRow>(select_subscriptions_by_mode(d()), [](auto& r) { return read_subscription_key_row(r); }),
      (std::vector<SubscriptionKeyRow>{{"orders", "logsub"}}));
}

TEST_P(TopicStatementsTest, CursorNeverMovesBackwards) {
  subscribe("orders", "billing");
  EXPECT_EQ(cursor_of("billing"), std::nullopt);
  // One advance: the id to move to, the number of rows the update must report, and the id that
  // must be stored afterwards. The steps share one subscription, so each starts from the cursor
  // the previous one left.
  struct Step {
    int to;
    std::int64_t changed;
    int stored_after;
  };
  const Step steps[] = {
      {5, 1, 5},  // from NULL
      {5, 0, 5},  // the same id again: no change, reported as such
      {3, 0, 5},  // lower
      {7, 1, 7},  // higher
  };
  for (const Step& s : steps) {
    // The guard compares ids as text, which agrees with their numbers because mid() pads them:
    // "m0003" sorts below "m0005", whereas an unpadded "m10" would sort below "m9". The row count
    // is how a caller learns whether the cursor moved.
    EXPECT_EQ(exec(update_topic_subscriptions_cursor(d(), "orders", "billing", mid(s.to))), s.changed) << s.to;
    EXPECT_EQ(cursor_of("billing"), mid(s.stored_after)) << s.to;
  }
}

TEST_P(TopicStatementsTest, ReadingAfterTheCursorIsStrict) {
  subscribe("orders", "billing");
  // Each message gets its own creation time, 101 to 104, so the oldest one after a cursor can be
  // told from the others.
  for (int n = 1; n <= 4; ++n) publish("orders", n, std::nullopt, 100 + n);
  publish("other", 9);
  // Takes an optional cursor, because a subscription that has read nothing has none and must start
  // with the first message of the topic.
  auto after = [&](std::optional<std::string> cursor, std::int64_t limit) {
    auto msgs = rows<TopicMessage>(select_messages_after_cursor(d(), "orders", cursor, limit),
                                   [](auto& r) { return read_topic_message(r); });
    Strings ids;
    for (const TopicMessage& m : msgs) ids.push_back(m.id);
    return ids;
  };
  EXPECT_EQ(after(std::nullopt, 2), (Strings{mid(1), mid(2)}));
  EXPECT_EQ(after(mid(2), 10), (Strings{mid(3), mid(4)}));
  EXPECT_EQ(after(mid(4), 10), Strings{});

  // The count is an aggregate, so one row comes back even when no message is left. The -1 of the
  // fallback cannot be mistaken for a real count.
  auto stats = [&](std::optional<std::string> cursor) {
    auto got = rows<MessageCountOldestRow>(count_messages_after_cursor(d(), "orders", cursor),
                                           [](auto& r) { return read_message_count_oldest_row(r); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? MessageCountOldestRow{-1, std::nullopt} : got.front();
  };
  EXPECT_EQ(stats(std::nullopt).count, 4);
  EXPECT_EQ(stats(std::nullopt).oldest_created_at, 101);
  // After mid(2) there remain mid(3) and mid(4), the older of them created at 103.
  EXPECT_EQ(stats(mid(2)).count, 2);
  EXPECT_EQ(stats(mid(2)).oldest_created_at, 103);
  EXPECT_EQ(stats(mid(4)).count, 0);
  // With nothing left to read the oldest time is NULL, which must arrive as an empty optional and
  // not as 0.
  EXPECT_EQ(stats(mid(4)).oldest_created_at, std::nullopt);

  // The whole message row survives the trip.
  TopicMessage full{"z1", "full", {0, 255, 7}, std::string("{\"k\":1}"), std::string("n"), 5, std::int64_t{9}};
  // The payload holds a zero byte and a 255, which would not survive being handled as text, and
  // the optional fields are all set, so a column read in the wrong place shows up.
  exec(insert_topic_messages(d(), full));
  EXPECT_EQ(rows<TopicMessage>(select_messages_after_cursor(d(), "full", std::nullopt, 5),
                               [](auto& r) { return read_topic_message(r); }),
            std::vector<TopicMessage>{full});
}

TEST_P(TopicStatementsTest, ReapRemovesOnlyOrphansOlderThanTheCutoff) {
  const std::int64_t cutoff = 40000;
  subscribe("orders", "live-owner", "fanout", "w-live", 1);
  // The two subscriptions of the vanished worker differ by one millisecond around the cut-off:
  // 39999 is old enough to go, 40000 is not, because the comparison is strict.
  subscribe("orders", "gone-old", "fanout", "w-gone", cutoff - 1);
  subscribe("orders", "gone-at-cutoff", "fanout", "w-gone", cutoff);
  subscribe("orders", "no-owner", "fanout", std::nullopt, 1);
  // A durable subscription outlives its owner, cursor and all.
  SubEntry durable_owned = sub_entry("orders", "durable-gone", "fanout", "w-gone", 1);
  // sub_entry() made the entry ephemeral because of its owner. Setting the flag here gives the
  // combination that the reaper has to spare.
  durable_owned.durable = true;
  subscribe(durable_owned);

  // "w-other" is alive without owning anything here, so the list has more than one worker. Of the
  // five subscriptions just "gone-old" is ephemeral, has an owner outside the list and is older
  // than the cut-off.
  EXPECT_EQ(exec(delete_topic_subscriptions_orphaned(d(), {"w-live", "w-other"}, cutoff)), 1);
  Strings left;
  for (const SubEntry& s : subscriptions()) left.push_back(s.subscription_name);
  EXPECT_EQ(left, (Strings{"durable-gone", "gone-at-cutoff", "live-owner", "no-owner"}));

  // With no live worker every ephemeral owned subscription before the cut-off goes; the ownerless
  // and the durable one stay.
  EXPECT_EQ(exec(delete_topic_subscriptions_orphaned(d(), {}, cutoff + 1)), 2);
  left.clear();
  for (const SubEntry& s : subscriptions()) left.push_back(s.subscription_name);
  EXPECT_EQ(left, (Strings{"durable-gone", "no-owner"}));
}

TEST_P(TopicStatementsTest, PurgeSelectionsAndTheirBoundaries) {
  subscribe("orders", "a");
  subscribe("orders", "b");
  for (int n = 1; n <= 5; ++n) publish("orders", n);
  publish("exp", 10, std::int64_t{999});
  publish("exp", 11, std::int64_t{1000});  // exactly now: expired
  publish("exp", 12, std::int64_t{1001});
  // Just "a" gets a cursor. "b" keeps NULL, which the cursor selections below have to return too.
  exec(update_topic_subscriptions_cursor(d(), "orders", "a", mid(4)));

  auto sorted = [](Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The five messages on "orders" have no expiry and must stay out. The result is sorted first, as
  // this selection is not held to an order.
  EXPECT_EQ(sorted(texts(select_message_ids_expired(d(), 1000, kTopicPurgeBudget))), (Strings{mid(10), mid(11)}));
  // The message named by the cursor is consumed (<=).
  EXPECT_EQ(sorted(texts(select_message_ids_upto(d(), "orders", mid(3), kTopicPurgeBudget))),
            (Strings{mid(1), mid(2), mid(3)}));
  // This result is compared unsorted: the selection by topic has to return the lowest ids first,
  // up to its limit.
  EXPECT_EQ(texts(select_message_ids_by_topic(d(), "orders", 2)), (Strings{mid(1), mid(2)}));

  auto cursors =
      rows<TopicCursorRow>(select_topic_cursors_by_mode(d()), [](auto& r) { return read_topic_cursor_row(r); });
  ASSERT_EQ(cursors.size(), 2u);
  // An empty optional compares less than any value, so the row of "b" sorts before the one of "a".
  std::sort(cursors.begin(), cursors.end(), [](auto& x, auto& y) { return x.cursor < y.cursor; });
  EXPECT_EQ(cursors[0].cursor, std::nullopt);  // b has none: the topic keeps no horizon
  EXPECT_EQ(cursors[1].cursor, mid(4));
  // The per-subscription selection must also keep the row whose cursor is NULL, hence two rows.
  auto with_cursors = rows<SubscriptionCursorRow>(select_subscription_cursors_by_mode(d()),
                                                  [](auto& r) { return read_subscription_cursor_row(r); });
  EXPECT_EQ(with_cursors.size(), 2u);

  // Acknowledged deliveries per message: only acked rows count.
  for (const char* sub : {"a", "b"}) {
    // Two subscriptions times two messages give four deliveries, of which three are acknowledged
    // below.
    for (int n : {1, 2}) exec(upsert_topic_deliveries(d(), "orders", sub, mid(n), 2000, 1000));
  }
  exec(update_topic_deliveries_acked(d(), "orders", "a", mid(1)));
  exec(update_topic_deliveries_acked(d(), "orders", "b", mid(1)));
  exec(update_topic_deliveries_acked(d(), "orders", "a", mid(2)));
  // mid(3) is asked for but has no delivery. It gets no row at all, rather than one with a count
  // of zero, so a caller must read a missing id as zero.
  auto counts = rows<MessageCountRow>(select_delivery_counts_by_message(d(), "orders", {mid(1), mid(2), mid(3)}),
                                      [](auto& r) { return read_message_count_row(r); });
  std::sort(counts.begin(), counts.end(), [](auto& x, auto& y) { return x.message_id < y.message_id; });
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].message_id, mid(1));
  // mid(1) was acknowledged by both subscriptions. mid(2) has two deliveries as well, but just the
  // one of "a" is acknowledged, so its count is 1.
  EXPECT_EQ(counts[0].count, 2);
  EXPECT_EQ(counts[1].count, 1);
  auto leasing = rows<SubscriptionKeyRow>(select_delivery_subscriptions(d()),
                                          [](auto& r) { return read_subscription_key_row(r); });
  EXPECT_EQ(leasing.size(), 2u);  // distinct pairs, not one per delivery

  // Messages go first, then their deliveries, with one list.
  EXPECT_EQ(exec(delete_topic_messages_by_ids(d(), {mid(1), mid(2)})), 2);
  // All four deliveries of the two messages go, including the one of "b" for mid(2) that was not
  // acknowledged.
  EXPECT_EQ(exec(delete_topic_deliveries_by_messages(d(), {mid(1), mid(2)})), 4);
  // An empty list must delete nothing. Leaving the condition out in that case would empty the
  // table.
  EXPECT_EQ(exec(delete_topic_messages_by_ids(d(), {})), 0);
}

// The purge collects at most 10000 ids per run: each id selection is bound with what is left of
// the budget, so the expired selection alone can fill it and the cursor selection takes the rest.
TEST_P(TopicStatementsTest, PurgeBudgetOfTenThousandIds) {
  // The rows below number 9990 + 20 = 10010 expired messages, just over the budget of 10000.
  // Deleting 20 later brings them to 9990, which leaves room for 10 of the 30 consumed ones.
  const int expired = 9990;
  const int consumed = 30;
  // The rows are generated inside the database, since inserting ten thousand messages one by one
  // would be slow. The dialects differ in how they produce a number series, pad a number and write
  // a byte literal.
  if (d() == SqlDialect::Postgres) {
    sql(
        fmt::format("INSERT INTO topic_messages (id, topic, payload, created_at, expires_at) SELECT 'e' || "
                    "lpad(CAST(g AS text), 5, '0'), 'exp', '\\x00', 1, 5 FROM generate_series(1, {}) g",
                    expired + 20));
    // Four digits give the same ids as mid(), so the cursor passed below compares correctly with
    // them.
    sql(
        fmt::format("INSERT INTO topic_messages (id, topic, payload, created_at) SELECT 'm' || "
                    "lpad(CAST(g AS text), 4, '0'), 'orders', '\\x00', 1 FROM generate_series(1, {}) g",
                    consumed));
  } else {
    // A negative start makes substr count from the end: for n = 42 the text '0000042' is cut to
    // '00042'. The expiry of 5 lies before the 10 that the selections use as the current time.
    sql(
        fmt::format("WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {}) INSERT INTO "
                    "topic_messages (id, topic, payload, created_at, expires_at) SELECT 'e' || substr('00000' || n, "
                    "-5), 'exp', x'00', 1, 5 FROM g",
                    expired + 20));
    sql(
        fmt::format("WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {}) INSERT INTO "
                    "topic_messages (id, topic, payload, created_at) SELECT 'm' || substr('0000' || n, -4), "
                    "'orders', x'00', 1 FROM g",
                    consumed));
  }
  // More expired messages than the budget: the first selection stops at it.
  EXPECT_EQ(texts(select_message_ids_expired(d(), 10, kTopicPurgeBudget)).size(), 10000u);

  // Fewer expired than the budget: the cursor selection gets exactly what is left.
  exec(delete_topic_messages_by_ids(d(), texts(select_message_ids_expired(d(), 10, 20))));
  Strings ids = texts(select_message_ids_expired(d(), 10, kTopicPurgeBudget));
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(expired));
  // The remainder is passed on as the limit of the next selection: 10000 - 9990 = 10.
  const std::int64_t left = kTopicPurgeBudget - static_cast<std::int64_t>(ids.size());
  Strings upto = texts(select_message_ids_upto(d(), "orders", mid(consumed), left));
  EXPECT_EQ(upto.size(), static_cast<std::size_t>(left));
  ids.insert(ids.end(), upto.begin(), upto.end());
  EXPECT_EQ(ids.size(), 10000u);
}

TEST_P(TopicStatementsTest, BacklogRowsWithoutATopicAreLeftOut) {
  // Jobs and dead letters of subscriptions; one row carries a subscription but no topic.
  const char* jobs_cols =
      "(id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, max_retries, "
      "timeout_ms, cancel_requested, has_deps, topic, subscription_name)";
  // The two dialects need different literals for bytes and for the boolean has_deps.
  const std::string blob = d() == SqlDialect::Postgres ? "'\\x00'" : "x'00'";
  const std::string f = d() == SqlDialect::Postgres ? "false" : "0";
  // The topic is passed with its quotes, because NULL must be written without them. j4 is the
  // oldest job and has no topic, and j3 is older than j1 and j2 but has another status, so both
  // would distort the oldest time if they were counted.
  for (auto [id, status, topic, created] : {std::tuple{"j1", 0, "'orders'", 50}, std::tuple{"j2", 0, "'orders'", 40},
                                            std::tuple{"j3", 1, "'orders'", 10}, std::tuple{"j4", 0, "NULL", 5}}) {
    sql(
        fmt::format("INSERT INTO jobs {} VALUES ('{}', 'default', 't', {}, {}, 0, {}, 0, 0, 3, 1000, 0, {}, {}, "
                    "'billing')",
                    jobs_cols, id, blob, status, created, f, topic));
  }
  for (auto [id, topic] : {std::pair{"d1", "'orders'"}, std::pair{"d2", "NULL"}}) {
    sql(
        fmt::format("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
                    "priority, max_retries, timeout_ms, topic, subscription_name) VALUES ('{}', 'j', 'default', 't', "
                    "{}, 0, 1, 0, 3, 1000, {}, 'billing')",
                    id, blob, topic));
  }
  // The grouped reads of the backlog statistics. The dead-letter one is rendered here as the
  // dead-letter statements render it.
  Rendered dead = Select(dead_letter::table)
                      .columns(dead_letter_select_topic_subscription_count())
                      .where(is_not_null(dead_letter::subscription_name))
                      .group_by(dead_letter_group_by_topic_subscription())
                      .render(d());
  // The readers return an empty optional for a row to be left out. This unwraps the rest, and the
  // nested value_type names the row type inside the optional.
  auto kept = [](auto rows) {
    std::vector<typename decltype(rows)::value_type::value_type> out;
    for (auto& r : rows) {
      if (r) out.push_back(*r);
    }
    return out;
  };
  auto by_status = kept(rows<std::optional<SubscriptionStatusCountRow>>(
      select_topic_job_counts_by_subscription_status(d()), [](auto& r) { return read_backlog_status_count_row(r); }));
  std::sort(by_status.begin(), by_status.end(), [](auto& a, auto& b) { return a.status < b.status; });
  ASSERT_EQ(by_status.size(), 2u);
  // j1 and j2 make up the two with status 0, and j3 is the one with status 1. Counting j4 would
  // give a third group or a higher count.
  for (const auto& [row, status, n] : {std::tuple{by_status[0], 0, 2}, std::tuple{by_status[1], 1, 1}}) {
    EXPECT_EQ(row.topic, "orders");
    EXPECT_EQ(row.subscription, "billing");
    EXPECT_EQ(row.status, status);
    EXPECT_EQ(row.count, n);
  }
  auto oldest = kept(rows<std::optional<SubscriptionOldestRow>>(select_topic_job_oldest_by_subscription(d()),
                                                                [](auto& r) { return read_backlog_oldest_row(r); }));
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].topic, "orders");
  // 40 is the time of j2. j3 from 10 does not count because its status is not 0, and j4 from 5 has
  // no topic.
  EXPECT_EQ(oldest[0].oldest_created_at, 40);
  auto dead_rows =
      kept(rows<std::optional<SubscriptionCountRow>>(dead, [](auto& r) { return read_backlog_count_row(r); }));
  ASSERT_EQ(dead_rows.size(), 1u);
  EXPECT_EQ(dead_rows[0].topic, "orders");
  EXPECT_EQ(dead_rows[0].count, 1);
}

// Two PostgreSQL sessions advancing one cursor at once: the second waits for the first's row lock
// and then re-checks the guard against the committed cursor, so the higher cursor wins in either
// order and the lower advance reports that it changed nothing.
class TopicCursorRaceTest : public tarvok::testing::PgSchemaTest {
 protected:
  void SetUp() override {
    PgSchemaTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before the connection is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto applied = run_migrations_pg(db(), kCoreLedger, core_migrations());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  // Reads the first value of a query as a 64-bit integer. The queries cast to bigint to match the
  // decoder. Any failure gives -1, which is neither a process id nor the count that the wait loop
  // looks for.
  static std::int64_t scalar(PgConnection& conn, std::string_view text) {
    auto got = conn.query(text);
    EXPECT_TRUE(got) << text << ": " << got.error().display();
    if (!got || got->rows() == 0) return -1;
    auto v = pg_decode_int8(got->value(0, 0));
    return v ? *v : -1;
  }

  // Waits until the session `pid` is blocked on a lock (the server offers no notification).
  void await_lock_wait(std::int64_t pid) {
    // The probe runs on db(), a third session: the first holds the open transaction and the second
    // is blocked in its update.
    const std::string probe = fmt::format(
        "SELECT CAST(count(*) AS bigint) FROM pg_stat_activity WHERE pid = {} AND wait_event_type = 'Lock'", pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (scalar(db(), probe) != 1) {
      // A failed assertion returns from this helper alone, so the test goes on to the commit that
      // releases the waiting thread.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second advance never waited for the first";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(TopicCursorRaceTest, HigherCursorWinsWhateverTheOrder) {
  // The race needs two sessions of its own, since a row lock does not hold up the session that
  // owns it.
  auto first = schema().connect();
  auto second = schema().connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(pg_execute(db(), upsert_topic_subscriptions(SqlDialect::Postgres, sub_entry("orders", "billing"))));
  // The process id is fetched before the race, because the second connection is busy once its
  // update waits.
  const std::int64_t second_pid = scalar(*second, "SELECT CAST(pg_backend_pid() AS bigint)");

  struct Race {
    const char* first_to;
    const char* second_to;
    std::int64_t second_changed;
  };
  // The second race starts from the m0007 left by the first. m0008 is above that value, so it
  // would pass a guard checked just before the wait. It has to fail against the m0009 committed in
  // the meantime.
  for (const Race& race : {Race{"m0005", "m0007", 1}, Race{"m0009", "m0008", 0}}) {
    SCOPED_TRACE(std::string(race.first_to) + " then " + race.second_to);
    // The explicit transaction keeps the row lock until COMMIT. Without it the first update would
    // commit at once and the second would have nothing to wait for.
    ASSERT_TRUE(first->execute("BEGIN"));
    auto moved =
        pg_execute(*first, update_topic_subscriptions_cursor(SqlDialect::Postgres, "orders", "billing", race.first_to));
    ASSERT_TRUE(moved && *moved == 1);
    // The racer thread writes this variable, and the test reads it after join(), so no further
    // synchronisation is needed.
    Result<std::int64_t> second_moved = 0;
    // The update blocks until the first session commits, so it needs a thread of its own while
    // this one goes on to commit.
    std::thread racer([&] {
      second_moved = pg_execute(
          *second, update_topic_subscriptions_cursor(SqlDialect::Postgres, "orders", "billing", race.second_to));
    });
    // Committing before the second update is seen waiting could turn the race into two updates in
    // sequence, and the re-check after the lock would go untested.
    await_lock_wait(second_pid);
    ASSERT_TRUE(first->execute("COMMIT"));
    racer.join();
    ASSERT_TRUE(second_moved) << second_moved.error().display();
    EXPECT_EQ(*second_moved, race.second_changed);
    auto cursor = pg_query_rows<std::optional<std::string>>(
        db(), select_subscription_cursor(SqlDialect::Postgres, "orders", "billing"),
        [](auto& r) { return r.opt_text(); });
    ASSERT_TRUE(cursor && cursor->size() == 1);
    // The explicit std::string makes max compare the text. With two const char* it would compare
    // addresses.
    EXPECT_EQ(cursor->front(), std::max<std::string>(race.first_to, race.second_to));
  }
}

// Runs every TEST_P above once per dialect. The race test stands apart because it relies on
// PostgreSQL row locks.
INSTANTIATE_TEST_SUITE_P(Dialects, TopicStatementsTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

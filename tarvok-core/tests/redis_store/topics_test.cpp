// Topics, subscriptions, log cursors, leases and the topic purge on Redis, through the storage
// handle (so the suite can join the shared backend fixture), with direct reads of the keys for
// what only Redis stores.
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "storage/redis/keys.hpp"
#include "storage/redis/topics.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Fixture that drives the backend through store() and plants or inspects the same data with raw
// commands. The raw helpers build their keys from redis_prefix(), the prefix the tests expect the
// store to write under, so a wrong prefix would make a check look at keys the store does not
// touch.
class RedisTopicStore : public BackendStoreTest {
 protected:
  // The mode decides which calls apply: cursor reads, cursor acks and leases give nothing for a
  // "fanout" subscription, so the default is "log". Tests that depend on age or order overwrite
  // created_at.
  SubEntry subscription(std::string name, std::string mode = "log", std::string topic = "news") {
    SubEntry s;
    s.topic = std::move(topic);
    s.subscription_name = std::move(name);
    s.task_name = "t";
    s.queue = "q";
    s.active = true;
    s.durable = true;
    s.created_at = now_ms();
    s.mode = std::move(mode);
    return s;
  }
  // A failed command records a non-fatal failure and yields a default reply, so the test continues
  // to its next check. The streamed reply.error() is evaluated only when the expectation fails,
  // since gtest puts streamed operands in the failure branch.
  RedisReply run(RedisCommand command) {
    RedisConnection conn = redis_keys()->connection();
    auto reply = conn.run_command(command);
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? std::move(*reply) : RedisReply();
  }
  std::string stream(const std::string& topic = "news") { return topic_stream_key(redis_prefix(), topic); }
  std::string leases(const std::string& name, const std::string& topic = "news") {
    // Hash per subscription from message id to delivery state: a lease deadline in milliseconds,
    // "0" after a nack, or "acked". A message without a field has not been leased yet.
    return subscription_key(redis_prefix(), "pmdeliv", topic, name);
  }
  // An entry with a chosen id and created_at now.
  void add_entry(const std::string& id, const std::string& topic = "news",
                 std::optional<std::int64_t> expires_at = std::nullopt) {
    // The id doubles as the payload. XADD refuses an id that is not above the last one in the
    // stream, so callers must add ids in ascending order per topic.
    RedisCommand add{"XADD", stream(topic), id, "payload", id};
    add.arg("created_at").arg(now_ms());
    if (expires_at) add.arg("expires_at").arg(*expires_at);
    run(add);
  }
  std::vector<std::string> stream_ids(const std::string& topic = "news") {
    std::vector<std::string> ids;
    // XRANGE answers each entry as a two-element array, the id and then a flat list of field names
    // and values; element 0 is the id.
    for (const auto& entry : run(RedisCommand{"XRANGE", stream(topic), "-", "+"}).elements) {
      ids.push_back(entry.elements.at(0).text);
    }
    return ids;
  }
  static std::vector<std::string> ids(const std::vector<TopicMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
  }
  // Works on topic "news" only. The moves argument is the expected result: true when the cursor
  // advanced, false when the call left it where it was.
  void ack(const std::string& name, const std::string& id, bool moves = true) {
    EXPECT_EQ(ok(store().ack_topic_cursor("news", name, id)), moves) << name << " " << id;
  }
};

TEST_P(RedisTopicStore, DeclareRefusesFanoutAndNegativeRetentionAndKeepsTheFirstCreatedAt) {
  auto fanout = store().declare_topic("news", TopicMode::Fanout, std::nullopt);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().display(), "config error: only \"log\" topics are declarable, got Fanout");
  auto negative = store().declare_topic("news", TopicMode::Log, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "config error: topic retention_ms must be non-negative");
  // HSET would create the hash on its first write, so its absence shows that both refusals came
  // before anything was stored.
  EXPECT_EQ(run(RedisCommand{"EXISTS", redis_prefix() + "topics"}).integer, 0);

  ok(store().declare_topic("news", TopicMode::Log, 5000));
  // Plants created_at 1 behind the store's back. The declarations below run at the current time,
  // so reading 1 again proves that they carry the stored value over rather than stamp a new one.
  run(RedisCommand{"HSET", redis_prefix() + "topics", "news", R"({"mode":"log","retention_ms":5000,"created_at":1})"});
  // A re-declaration without retention_ms clears it here (SQLite keeps the stored one).
  ok(store().declare_topic("news", TopicMode::Log, std::nullopt));
  EXPECT_EQ(ok(store().get_topic("news")), (TopicEntry{"log", std::nullopt, 1}));
  // Zero is a valid retention and must come back as 0, distinct from the missing value just
  // checked.
  ok(store().declare_topic("news", TopicMode::Log, 0));
  EXPECT_EQ(ok(store().get_topic("news")), (TopicEntry{"log", 0, 1}));
  EXPECT_EQ(ok(store().get_topic("other")), std::nullopt);
  auto listed = ok(store().list_declared_topics());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "news");

  // A stored value that does not decode fails the reads and is replaced by the next declaration.
  // The name is longer than a string holds in place, so a listing that drops it on the failure
  // must free it.
  const std::string broken = "a-topic-whose-stored-entry-does-not-decode";
  run(RedisCommand{"HSET", redis_prefix() + "topics", broken, "{not json"});
  EXPECT_FALSE(store().get_topic(broken));
  EXPECT_FALSE(store().list_declared_topics());
  // An undecodable entry has no created_at to carry over, so the replacement must be stamped with
  // the current time, at or after this reading.
  const std::int64_t before = now_ms();
  ok(store().declare_topic(broken, TopicMode::Log, std::nullopt));
  EXPECT_GE(ok(store().get_topic(broken))->created_at, before);
}

TEST_P(RedisTopicStore, PublishedEntriesHoldOnlyTheFieldsGivenAndReadBack) {
  ok(store().register_subscription(subscription("reader")));
  ok(store().append_topic_message("news", Bytes{}, std::nullopt, std::nullopt, std::nullopt));
  // The payload holds a zero byte and 0xFF, so it survives only if handled by length as raw bytes,
  // not as a terminated string or UTF-8 text. The expiry of 77 is long past, yet the read below
  // still returns the entry: reading does not filter on expires_at.
  ok(store().append_topic_message("news", Bytes{0, 'x', 0xFF}, std::string(R"({"m":1})"), std::string("n"), 77));
  auto raw = run(RedisCommand{"XRANGE", stream(), "-", "+"});
  ASSERT_EQ(raw.elements.size(), 2u);
  const auto& plain = raw.elements[0].elements.at(1).elements;
  // Two name and value pairs, payload and created_at. An empty payload is still written as a
  // field, while the absent options are left out rather than stored empty.
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].text, "payload");
  EXPECT_EQ(plain[1].text, "");
  EXPECT_EQ(plain[2].text, "created_at");
  // Five pairs: payload, created_at, metadata, notes and expires_at.
  EXPECT_EQ(raw.elements[1].elements.at(1).elements.size(), 10u);

  auto read = ok(store().read_topic_messages("news", "reader", 10));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].payload, Bytes{});
  EXPECT_EQ(read[0].metadata, std::nullopt);
  EXPECT_EQ(read[0].expires_at, std::nullopt);
  EXPECT_EQ(read[1].payload, (Bytes{0, 'x', 0xFF}));
  EXPECT_EQ(read[1].metadata, R"({"m":1})");
  EXPECT_EQ(read[1].notes, "n");
  EXPECT_EQ(read[1].expires_at, 77);
  EXPECT_EQ(read[1].topic, "news");
  EXPECT_GT(read[1].created_at, 0);
}

TEST(RedisStreamEntries, ConvertWithDefaultsForMissingOrMalformedFields) {
  // Builds the reply shape of one stream entry, the id followed by the flat field list, so the
  // conversion can be tested without a server.
  const auto entry = [](std::vector<std::string> fields) {
    std::vector<RedisReply> values;
    for (auto& f : fields) values.push_back(RedisReply::bulk(std::move(f)));
    return RedisReply::array({RedisReply::bulk("5-1"), RedisReply::array(std::move(values))});
  };
  // "12ab" must give 0 and not 12: a number counts only if the whole text parses. Fields are found
  // by name, so payload may follow created_at, and the unknown "other" is ignored.
  auto m = stream_entry_to_message("t", entry({"created_at", "12ab", "payload", "p", "other", "x"}));
  EXPECT_EQ(m, (TopicMessage{"5-1", "t", Bytes{'p'}, std::nullopt, std::nullopt, 0, std::nullopt}));
  // A malformed expires_at becomes absent, not 0, which would make the entry look long expired. A
  // present but empty notes field stays an empty string, unlike a missing one, and a negative
  // created_at is accepted.
  m = stream_entry_to_message("t", entry({"created_at", "-3", "expires_at", "x9", "notes", ""}));
  EXPECT_EQ(m, (TopicMessage{"5-1", "t", Bytes{}, std::nullopt, std::string(), -3, std::nullopt}));
  EXPECT_EQ(stream_entry_to_message("t", RedisReply::nil()).id, "");
}

TEST(RedisStreamIds, ParseByPartsAndCompareNumerically) {
  struct Case {
    const char* id;
    std::uint64_t ms;
    std::uint64_t seq;
  };
  // The split is at the first dash and a part that does not parse counts as 0 by itself. So
  // "5-1-2" gives 5 and the unparsable "1-2", hence (5, 0), and 18446744073709551616, one above
  // the 64-bit maximum, gives 0 while its sequence 1 survives.
  const Case cases[] = {
      {"5", 5, 0},   {"5-", 5, 0},    {"-7", 0, 7}, {"+5-+7", 5, 7}, {"18446744073709551616-1", 0, 1},
      {"a-b", 0, 0}, {"5-1-2", 5, 0}, {"", 0, 0},   {"10-0", 10, 0}, {"18446744073709551615-3", UINT64_MAX, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_stream_id(c.id), std::pair(c.ms, c.seq)) << c.id;
  }
  EXPECT_LT(parse_stream_id("5-1"), parse_stream_id("5-12"));
  EXPECT_LT(parse_stream_id("5-12"), parse_stream_id("6-0"));
  // The case that separates the two orders: as text "10-0" sorts before "9-99", by number 10 is
  // above 9.
  EXPECT_LT(parse_stream_id("9-99"), parse_stream_id("10-0"));
}

TEST_P(RedisTopicStore, ReRegistrationKeepsCursorPauseAndCreatedAtAndMovesTheOwner) {
  // created_at 100 can't be confused with the current time that the second registration brings
  // along, so the later check shows which of the two was kept.
  SubEntry first = subscription("s");
  first.owner_worker_id = "w1";
  first.created_at = 100;
  ok(store().register_subscription(first));
  EXPECT_TRUE(ok(store().set_subscription_active("news", "s", false)));
  ack("s", "3-0");
  const std::string member = subscription_member("news", "s");
  const auto owned = [&](const char* owner) {
    // The per-owner set holds the encoded topic and name pair, the same member form as in
    // subs:all, and SISMEMBER answers 1 or 0.
    return run(RedisCommand{"SISMEMBER", redis_key(redis_prefix(), {"subs:by_owner", owner}), member}).integer == 1;
  };
  EXPECT_TRUE(owned("w1"));

  // This record arrives active, without a cursor and with a new created_at. The stored pause,
  // cursor "3-0" and 100 must win over those, while task, priority and owner are taken from it.
  SubEntry again = subscription("s");
  again.task_name = "t2";
  again.owner_worker_id = "w2";
  again.priority = 4;
  ok(store().register_subscription(again));
  auto stored = ok(store().list_subscriptions()).at(0);
  EXPECT_EQ(stored.task_name, "t2");
  EXPECT_EQ(stored.cursor, "3-0");
  EXPECT_FALSE(stored.active);
  EXPECT_EQ(stored.created_at, 100);
  EXPECT_EQ(stored.priority, 4);
  EXPECT_FALSE(owned("w1"));
  EXPECT_TRUE(owned("w2"));

  // Dropping the owner must also remove the member from w2's set; otherwise the index would still
  // tie the subscription to a worker that no longer owns it.
  again.owner_worker_id.reset();
  ok(store().register_subscription(again));
  EXPECT_FALSE(owned("w2"));
  EXPECT_EQ(ok(store().list_subscriptions()).at(0).owner_worker_id, std::nullopt);

  SubEntry fresh = subscription("new");
  fresh.cursor = "9-9";  // a new registration starts without a cursor
  ok(store().register_subscription(fresh));
  for (const auto& s : ok(store().list_subscriptions())) {
    if (s.subscription_name == "new") {
      EXPECT_EQ(s.cursor, std::nullopt);
      EXPECT_TRUE(s.active);
    }
  }
}

TEST_P(RedisTopicStore, ListingsOrderSkipStrangersAndUnsubscribeLeavesTheBacklog) {
  for (const char* name : {"b", "ab", "a", "paused"}) {
    SubEntry s = subscription(name, "fanout");
    // Equal created_at values leave the name to decide the order. Registration runs b, ab, a, so
    // the expected a, ab, b can't come from insertion order.
    s.created_at = 500;
    ok(store().register_subscription(s));
  }
  EXPECT_TRUE(ok(store().set_subscription_active("news", "paused", false)));
  std::vector<std::string> names;
  // The per-topic listing leaves out the paused subscription, whereas list_subscriptions below
  // counts it among its four.
  for (const auto& s : ok(store().list_topic_subscriptions("news"))) names.push_back(s.subscription_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));

  // A member that does not split and one whose document is gone are both skipped.
  run(RedisCommand{"SADD", redis_key(redis_prefix(), {"subs:all"}), "news|stray"});
  run(RedisCommand{"SADD", redis_key(redis_prefix(), {"subs:all"}), subscription_member("news", "gone")});
  EXPECT_EQ(ok(store().list_subscriptions()).size(), 4u);

  // Stands in for a job still waiting when the subscription goes. Unsubscribing removes the
  // document and the index entries but must leave this set, so queued work is not lost.
  const std::string pending = subscription_key(redis_prefix(), "sub:pending", "news", "a");
  run(RedisCommand{"ZADD", pending, "1", "job"});
  EXPECT_TRUE(ok(store().unsubscribe("news", "a")));
  EXPECT_FALSE(ok(store().unsubscribe("news", "a")));
  EXPECT_FALSE(ok(store().set_subscription_active("news", "a", true)));
  EXPECT_EQ(run(RedisCommand{"EXISTS", pending}).integer, 1);
  EXPECT_EQ(run(RedisCommand{"SISMEMBER", subscriptions_by_topic_key(redis_prefix(), "news"), "a"}).integer, 0);
  EXPECT_EQ(ok(store().list_subscriptions()).size(), 3u);

  // A document that is present but undecodable fails the whole listing, in contrast to a missing
  // one, which is skipped. Damaged data is reported instead of quietly shortening the list.
  run(RedisCommand{"SET", subscription_key(redis_prefix(), "sub", "news", "b"), "{broken"});
  auto failed = store().list_subscriptions();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("json error: ")) << failed.error().display();
}

TEST_P(RedisTopicStore, EphemeralSubscriptionsOfGoneWorkersAreReapedAfterAMinute) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::int64_t age_ms;
    bool durable;
    bool reaped;
  };
  // The ages sit a second either side of the 60000 ms limit because the reap takes no time
  // argument and uses its own clock. Each row other than gone-old lacks one condition or more: old
  // enough, not durable, owner not live.
  const Case cases[] = {
      {"gone-old", "w2", 61000, false, true},         {"gone-young", "w2", 59000, false, false},
      {"live-old", "w1", 61000, false, false},        {"gone-durable", "w2", 61000, true, false},
      {"no-owner", std::nullopt, 61000, true, false},
  };
  for (const Case& c : cases) {
    SubEntry s = subscription(c.name, "fanout");
    s.owner_worker_id = c.owner;
    s.durable = c.durable;
    s.created_at = now_ms() - c.age_ms;
    ok(store().register_subscription(s));
  }
  EXPECT_EQ(ok(store().reap_ephemeral_subscriptions({"w1"})), 1);  // a durable one outlives its owner
  std::set<std::string> left;
  for (const auto& s : ok(store().list_subscriptions())) left.insert(s.subscription_name);
  for (const Case& c : cases) EXPECT_EQ(left.contains(c.name), !c.reaped) << c.name;
  // Three of the cases belonged to w2. Only gone-old was reaped, so two members remain, which
  // shows that the reap clears the owner index too.
  EXPECT_EQ(run(RedisCommand{"SCARD", redis_key(redis_prefix(), {"subs:by_owner", "w2"})}).integer, 2);
  EXPECT_EQ(ok(store().reap_ephemeral_subscriptions({})), 1);  // no live worker: live-old goes too
}

TEST_P(RedisTopicStore, BacklogStatisticsCountTheDeliveryIndexes) {
  ok(store().register_subscription(subscription("mail", "fanout")));
  ok(store().register_subscription(subscription("future", "fanout")));
  ok(store().register_subscription(subscription("log")));
  const std::int64_t now = now_ms();
  const auto key = [&](const char* family, const char* name) {
    return subscription_key(redis_prefix(), family, "news", name);
  };
  // Scores in the pending set are times in milliseconds, and the age is measured from the lowest
  // one. With scores at now - 4000 and now - 3000 the oldest is 4000 ms old; the upper bound of
  // 14000 allows ten seconds for a slow run.
  run(std::move(RedisCommand{"ZADD", key("sub:pending", "mail")}.arg(now - 4000).arg("j1").arg(now - 3000).arg("j2")));
  run(RedisCommand{"SADD", key("sub:running", "mail"), "j3"});
  run(RedisCommand{"SADD", key("sub:dead", "mail"), "j4", "j5"});
  // A job due in the future would give an age of about -60000; the expected value is 0. That
  // differs from the "log" row, where nothing is pending and the age is absent.
  run(std::move(RedisCommand{"ZADD", key("sub:pending", "future")}.arg(now + 60000).arg("j6")));
  std::map<std::string, SubscriptionBacklog> rows;
  for (auto& row : ok(store().topic_backlog_stats())) rows[row.subscription] = row;
  // Must stop the test on a missing row, because rows[...] below would insert an empty one for an
  // unknown name and hide the gap behind zeros.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["mail"].pending, 2);
  EXPECT_EQ(rows["mail"].running, 1);
  EXPECT_EQ(rows["mail"].dead, 2);
  EXPECT_GE(rows["mail"].oldest_pending_age_ms.value_or(0), 4000);
  EXPECT_LT(rows["mail"].oldest_pending_age_ms.value_or(0), 14000);
  EXPECT_EQ(rows["future"].oldest_pending_age_ms, 0);
  EXPECT_EQ(rows["log"].pending + rows["log"].running + rows["log"].dead, 0);
  EXPECT_EQ(rows["log"].oldest_pending_age_ms, std::nullopt);
}

TEST_P(RedisTopicStore, ReadAfterTheCursorWhichMovesForwardByNumber) {
  ok(store().register_subscription(subscription("s")));
  ok(store().register_subscription(subscription("f", "fanout")));
  for (const char* id : {"1-0", "2-0", "3-0"}) add_entry(id);
  // Without a cursor the read starts at the beginning of the stream. Reading does not move the
  // cursor: 2-0 is returned here and again after the ack of 1-0.
  EXPECT_EQ(ids(ok(store().read_topic_messages("news", "s", 2))), (std::vector<std::string>{"1-0", "2-0"}));
  for (std::int64_t limit : {0, -1}) EXPECT_TRUE(ok(store().read_topic_messages("news", "s", limit)).empty());
  EXPECT_TRUE(ok(store().read_topic_messages("news", "f", 10)).empty());
  EXPECT_TRUE(ok(store().read_topic_messages("news", "nobody", 10)).empty());
  ack("s", "1-0");
  EXPECT_EQ(ids(ok(store().read_topic_messages("news", "s", 10))), (std::vector<std::string>{"2-0", "3-0"}));
  EXPECT_FALSE(ok(store().ack_topic_cursor("news", "f", "3-0")));
  EXPECT_FALSE(ok(store().ack_topic_cursor("news", "nobody", "3-0")));

  ok(store().register_subscription(subscription("c")));
  // Each step continues from the cursor the previous one left. A repeat of 5-1 and the older 4-9
  // do not move it; 10-0 after 9-99 does, which a text comparison would refuse. The ids need not
  // exist in the stream, which ends at 3-0.
  const std::pair<const char*, bool> steps[] = {{"5-0", true},  {"5-1", true},  {"5-1", false},
                                                {"4-9", false}, {"9-99", true}, {"10-0", true}};
  for (const auto& [cursor, moves] : steps) ack("c", cursor, moves);
}

TEST_P(RedisTopicStore, LeaseTakesAvailableEntriesAndPagesPastTakenOnes) {
  ok(store().register_subscription(subscription("s")));
  for (const char* id : {"1-1", "1-2", "1-3", "1-4", "1-5"}) add_entry(id);
  // The lease call takes the current time as an argument, so a small fixed number lets deadlines
  // be checked to the millisecond without waiting.
  const std::int64_t now = 1'000'000;
  // Covers the states of a delivery: 1-1 is done, 1-2 is leased for another 1000 ms and 1-3 has a
  // deadline of exactly now, which counts as run out. 1-4 and 1-5 have no state. With a limit of 2
  // the lease therefore passes over two entries and takes 1-3 and 1-4.
  run(std::move(RedisCommand{"HSET", leases("s"), "1-1", "acked", "1-2"}.arg(now + 1000).arg("1-3").arg(now)));
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "s", 2, 500, now))), (std::vector<std::string>{"1-3", "1-4"}));
  EXPECT_EQ(run(RedisCommand{"HGET", leases("s"), "1-3"}).text, std::to_string(now + 500));
  EXPECT_EQ(run(RedisCommand{"HGET", leases("s"), "1-2"}).text, std::to_string(now + 1000));
  EXPECT_EQ(run(RedisCommand{"HGET", leases("s"), "1-1"}).text, "acked");

  // Unreadable states count as available; the first page holds nothing to take.
  ok(store().register_subscription(subscription("odd")));
  // The twenty nines exceed a signed 64-bit integer. Read as a far deadline they would block 1-5
  // for good, so the value is treated as no lease at all.
  run(RedisCommand{"HSET", leases("odd"), "1-1", "acked", "1-2", "acked", "1-3", "", "1-4", "+", "1-5",
                   "99999999999999999999"});
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "odd", 2, 500, now))),
            (std::vector<std::string>{"1-3", "1-4"}));
  // 1-3 and 1-4 now carry fresh leases, so one entry is left and the result is shorter than the
  // limit.
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "odd", 2, 500, now))), std::vector<std::string>{"1-5"});

  for (std::int64_t limit : {0, -1}) EXPECT_TRUE(ok(store().lease_topic_messages("news", "s", limit, 5, now)).empty());
  ok(store().register_subscription(subscription("f", "fanout")));
  EXPECT_TRUE(ok(store().lease_topic_messages("news", "f", 5, 5, now)).empty());
}

TEST_P(RedisTopicStore, NackRedeliversAckNeverAndOnlyLeasedMessagesRelease) {
  ok(store().register_subscription(subscription("s")));
  for (const char* id : {"1-1", "1-2"}) add_entry(id);
  const std::int64_t now = 1'000'000;
  EXPECT_FALSE(ok(store().ack_message("news", "s", "1-1")));  // never leased
  EXPECT_FALSE(ok(store().nack_message("news", "s", "1-1")));
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "s", 5, 60000, now))),
            (std::vector<std::string>{"1-1", "1-2"}));
  EXPECT_TRUE(ok(store().lease_topic_messages("news", "s", 5, 60000, now)).empty());
  // The stored deadline of 1060000 is far behind the real clock, yet the nack succeeds: an
  // existing lease state is what counts, not whether its time has run out.
  EXPECT_TRUE(ok(store().nack_message("news", "s", "1-1")));
  // Deadline 0 lies before any current time, so the next lease at the same now can take the
  // message at once, while 1-2 remains held.
  EXPECT_EQ(run(RedisCommand{"HGET", leases("s"), "1-1"}).text, "0");
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "s", 5, 60000, now))), std::vector<std::string>{"1-1"});
  EXPECT_TRUE(ok(store().ack_message("news", "s", "1-1")));
  // "acked" is final: neither a second ack nor a nack changes it, so a late nack can't bring a
  // finished message back.
  EXPECT_FALSE(ok(store().ack_message("news", "s", "1-1")));
  EXPECT_FALSE(ok(store().nack_message("news", "s", "1-1")));
  EXPECT_EQ(run(RedisCommand{"HGET", leases("s"), "1-1"}).text, "acked");
  // 1-2's lease ran out: handed out again; the acked 1-1 never is.
  EXPECT_EQ(ids(ok(store().lease_topic_messages("news", "s", 5, 60000, now + 60000))), std::vector<std::string>{"1-2"});
}

TEST_P(RedisTopicStore, FourLeasersHandEachMessageOutOnce) {
  ok(store().register_subscription(subscription("s")));
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    ok(store().append_topic_message("news", Bytes{1}, std::nullopt, std::nullopt, std::nullopt));
  }
  std::mutex mu;
  std::vector<std::string> leased;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  // One shared time and a lease of an hour mean that no deadline can pass during the run. A
  // message seen twice would then come from two leasers taking it together, not from expiry.
  const std::int64_t now = now_ms();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Storage own = reopen();
      while (true) {
        auto got = own.lease_topic_messages("news", "s", 3, 3600000, now);
        // Taken after the lease call, so the four leasers really overlap in Redis; the lock guards
        // just the two result vectors.
        std::lock_guard lock(mu);
        if (!got) {
          failures.push_back(got.error().display());
          return;
        }
        // With hour-long leases an empty result means that no message is left to take, so the
        // thread can end.
        if (got->empty()) return;
        for (auto& m : *got) leased.push_back(m.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<std::string> distinct(leased.begin(), leased.end());
  // Both counts are needed: 200 in total with 200 distinct ids rules out a lost message as well as
  // a double one. The total alone could hide one of each.
  EXPECT_EQ(leased.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMessages));
}

TEST_P(RedisTopicStore, CursorAcksRacingAPauseKeepBoth) {
  ok(store().register_subscription(subscription("s")));
  constexpr int kAcks = 200;
  std::thread acker([&] {
    Storage own = reopen();
    // The cursors rise from 1-0 to 200-0, so each ack has to report a move.
    for (int i = 1; i <= kAcks; ++i) EXPECT_TRUE(ok(own.ack_topic_cursor("news", "s", std::to_string(i) + "-0")));
  });
  std::thread pauser([&] {
    Storage own = reopen();
    // Both threads change the same subscription. If a toggle wrote back a stale copy, the final
    // cursor could fall behind 200-0; if an ack did, the last toggle, i = 199 and so active, could
    // be undone.
    for (int i = 0; i < kAcks; ++i) EXPECT_TRUE(ok(own.set_subscription_active("news", "s", i % 2 == 1)));
  });
  acker.join();
  pauser.join();
  auto stored = ok(store().list_subscriptions()).at(0);
  EXPECT_EQ(stored.cursor, std::to_string(kAcks) + "-0");
  EXPECT_TRUE(stored.active);  // the last toggle
}

TEST_P(RedisTopicStore, LogStatisticsCountEntriesAfterTheCursor) {
  ok(store().register_subscription(subscription("behind")));
  ok(store().register_subscription(subscription("caught-up")));
  ok(store().register_subscription(subscription("fanout", "fanout")));
  // All four entries get the same created_at, 1500 ms back, so the expected age does not depend on
  // which one is the oldest unread.
  const std::int64_t created = now_ms() - 1500;
  for (const char* id : {"1-0", "2-0", "3-0", "4-0"}) {
    run(std::move(RedisCommand{"XADD", stream(), id, "payload", "x", "created_at"}.arg(created)));
  }
  ack("behind", "1-0");
  ack("caught-up", "4-0");
  std::map<std::string, TopicLogStat> rows;
  for (auto& row : ok(store().topic_log_stats())) rows[row.subscription_name] = row;
  // The fanout subscription has no cursor to measure from and gets no row.
  ASSERT_EQ(rows.size(), 2u);
  // Four entries less the one acknowledged at 1-0 leave 2-0, 3-0 and 4-0.
  EXPECT_EQ(rows["behind"].lag, 3);
  EXPECT_EQ(rows["behind"].cursor, "1-0");
  EXPECT_GE(rows["behind"].oldest_unacked_age_ms.value_or(0), 1500);
  EXPECT_LT(rows["behind"].oldest_unacked_age_ms.value_or(0), 11500);
  EXPECT_EQ(rows["caught-up"].lag, 0);
  EXPECT_EQ(rows["caught-up"].oldest_unacked_age_ms, std::nullopt);
}

TEST_P(RedisTopicStore, PurgeTrimsBehindTheSlowestCursorOnlyWhenEveryReaderHasOne) {
  ok(store().register_subscription(subscription("fast")));
  ok(store().register_subscription(subscription("slow")));
  ok(store().register_subscription(subscription("late")));
  // The ids cross from 90 to 100 so that text order would go wrong: "100-3" sorts before "90-7" as
  // text, and taking it as the slowest cursor would delete 90-8 unread.
  for (const char* id : {"90-6", "90-7", "90-8", "100-3", "100-4"}) add_entry(id);
  ack("fast", "100-3");
  ack("slow", "90-7");
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 0);  // "late" has no cursor
  EXPECT_EQ(stream_ids().size(), 5u);
  ack("late", "100-4");
  // The lowest cursor is slow's 90-7. What it has acknowledged may go, including 90-7 itself, so
  // the trim keeps ids from the next sequence, 90-8, and removes 90-6 and 90-7.
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 2);  // MINID 90-8
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{"90-8", "100-3", "100-4"}));

  // A cursor at the largest sequence trims to the next millisecond.
  const std::string max_seq = "50-" + std::to_string(std::numeric_limits<std::uint64_t>::max());
  ok(store().register_subscription(subscription("edge", "log", "edge")));
  for (const std::string& id : {max_seq, std::string("51-0")}) add_entry(id, "edge");
  EXPECT_TRUE(ok(store().ack_topic_cursor("edge", "edge", max_seq)));
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 1);
  EXPECT_EQ(stream_ids("edge"), std::vector<std::string>{"51-0"});
}

TEST_P(RedisTopicStore, PurgeDeletesExpiredEntriesAlsoOfDeclaredTopicsWithoutReaders) {
  const std::int64_t now = now_ms();
  // No cursor is acknowledged for this reader, so trimming behind cursors can't apply and the
  // deletions below come from expires_at alone.
  ok(store().register_subscription(subscription("s")));
  add_entry("1-1", "news", now - 1);
  // An expiry equal to the purge time counts as expired; now + 1 does not. The same now is passed
  // to the purge, which makes the boundary exact.
  add_entry("1-2", "news", now);
  add_entry("1-3", "news", now + 1);
  add_entry("1-4", "news");
  ok(store().declare_topic("quiet", TopicMode::Log, 1000));
  add_entry("1-1", "quiet", now);
  add_entry("1-2", "quiet");
  add_entry("1-1", "undeclared", now);  // nobody reads it and nobody declared it: never visited
  // Three deletions: 1-1 and 1-2 from "news" and 1-1 from "quiet".
  EXPECT_EQ(ok(store().purge_topic_messages(now, 10000)), 3);
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{"1-3", "1-4"}));
  EXPECT_EQ(stream_ids("quiet"), std::vector<std::string>{"1-2"});
  EXPECT_EQ(stream_ids("undeclared"), std::vector<std::string>{"1-1"});
  EXPECT_EQ(ok(store().purge_topic_messages(now, 0)), 0);
}

TEST_P(RedisTopicStore, PurgeDeletesWhatEveryLeaseConsumerAcked) {
  ok(store().register_subscription(subscription("x")));
  ok(store().register_subscription(subscription("y")));
  for (const char* id : {"1-1", "1-2"}) add_entry(id);
  run(RedisCommand{"HSET", leases("x"), "1-1", "acked", "1-2", "acked"});
  // y never leased: nothing goes by acknowledgement.
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 0);
  // "5" is a lease deadline, not an acknowledgement, so 1-2 is done for x only and must stay. 1-1
  // is acked by both and goes.
  run(RedisCommand{"HSET", leases("y"), "1-1", "acked", "1-2", "5"});
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 1);
  EXPECT_EQ(stream_ids(), std::vector<std::string>{"1-2"});
  // The states of a deleted message are dropped with it, so the lease hashes do not keep growing;
  // the state of the surviving 1-2 is left alone.
  for (const char* name : {"x", "y"}) EXPECT_EQ(run(RedisCommand{"HEXISTS", leases(name), "1-1"}).integer, 0) << name;
  EXPECT_EQ(run(RedisCommand{"HGET", leases("x"), "1-2"}).text, "acked");
}

TEST_P(RedisTopicStore, PurgeKeepsTheUnreadEntriesOfATopicWhoseNameHoldsTheSeparator) {
  // Joined with a bare '|', topic "a|b" with name "x" and topic "a" with name "b|x" both read
  // "a|b|x". The stored members must keep the pairs apart, or one topic's cursor would be applied
  // to the other.
  ok(store().register_subscription(subscription("x", "log", "a|b")));
  ok(store().register_subscription(subscription("b|x", "log", "a")));
  add_entry("1-1", "a|b");
  add_entry("1-1", "a");
  // Only topic "a" gets a cursor. The reader of "a|b" still has none, so its entry must survive
  // although the ids are equal.
  EXPECT_TRUE(ok(store().ack_topic_cursor("a", "b|x", "1-1")));
  EXPECT_EQ(ok(store().purge_topic_messages(now_ms(), 10000)), 1);
  EXPECT_EQ(stream_ids("a|b"), std::vector<std::string>{"1-1"});
  EXPECT_TRUE(stream_ids("a").empty());
}

// Bound to Redis alone, since the tests read its keys directly and expect a re-declaration to
// clear the retention, which SQLite does not do.
TARVOK_STORAGE_BACKENDS(RedisTopicStore, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

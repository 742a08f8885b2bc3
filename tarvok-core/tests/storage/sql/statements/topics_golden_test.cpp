// Golden texts and binds of the topic, message, delivery and subscription statements.
#include <gtest/gtest.h>

#include "storage/sql/statements/statement_test_support.hpp"
#include "storage/sql/statements/topics.hpp"

namespace tarvok::sql {
namespace {

using namespace stmt_test;  // NOLINT

// The select list shared by the reads that return whole messages. The rendered text is compared as
// one string, so column order, the table prefix and the comma with its space all count. The last
// name has no comma after it because the callers append FROM directly. A column added to the
// message reads has to be added here in the same position, and the cases that use this list then
// follow.
const char kMessageCols[] =
    R"("topic_messages"."id", "topic_messages"."topic", "topic_messages"."payload", "topic_messages"."metadata", )"
    R"("topic_messages"."notes", "topic_messages"."created_at", "topic_messages"."expires_at")";
// All thirteen subscription columns as the full-row reads select them. The cursor is the one
// column here that upsert_topic_subscriptions never names, neither in its insert tuple nor in its
// SET list: a new row starts with the column's default, and registering again keeps the position
// the subscription has reached.
const char kSubCols[] =
    R"("topic_subscriptions"."topic", "topic_subscriptions"."subscription_name", "topic_subscriptions"."task_name", )"
    R"("topic_subscriptions"."queue", "topic_subscriptions"."active", "topic_subscriptions"."durable", )"
    R"("topic_subscriptions"."owner_worker_id", "topic_subscriptions"."created_at", "topic_subscriptions"."priority", )"
    R"("topic_subscriptions"."max_retries", "topic_subscriptions"."timeout_ms", "topic_subscriptions"."mode", )"
    R"("topic_subscriptions"."cursor")";
// Numbering starts at $2 because $1 is the value in the SET clause before it. With active false,
// "orders" and "billing" the binds are therefore false, "orders", "billing". The cursor update
// spells out its own condition, since it wraps the same key in further tests on mode and cursor,
// and the parentheses are part of the compared text.
const char kSubKeyPg[] =
    R"((("topic_subscriptions"."topic" = $2) AND ("topic_subscriptions"."subscription_name" = $3)))";
// Shared by the acknowledging and the lease update, whose single SET value takes $1. The $5 bind
// is false in both, so they touch only a delivery that is still open: acknowledging the same
// message a second time changes no row, and an acknowledged delivery keeps its lease time. The key
// nests to the right, topic AND (subscription AND message), unlike the subscription key inside the
// cursor update, and regrouping it would fail the comparison even though the meaning stays the
// same.
const char kDeliveryKeyAckedPg[] =
    R"(((("topic_deliveries"."topic" = $2) AND (("topic_deliveries"."subscription_name" = $3) AND )"
    R"(("topic_deliveries"."message_id" = $4))) AND ("topic_deliveries"."acked" = $5)))";

// Builds the input for both subscription upserts. The required fields are the same in the two
// forms, so the expected texts differ only by what the optional fields cause. The active value set
// below must not show up in the binds: the tuple binds true at $5. The conflict branch leaves
// active out of its SET list, so registering again does not switch a deactivated subscription back
// on; created_at is left out there too and keeps its first value.
SubEntry registration(bool with_optionals) {
  SubEntry s;
  s.topic = "orders";
  s.subscription_name = "billing";
  s.task_name = "bill";
  s.queue = "default";
  s.active = false;  // a registration always stores active true
  s.durable = true;
  s.created_at = 100;
  s.mode = "log";
  // Priority, retries and timeout get different numbers so that swapped columns show up in the
  // binds: 3, 4 and 5000 must arrive at $9, $10 and $11 of the tuple and again at $17, $18 and $19
  // of the SET list. When they stay unset, the SET list binds typed NULLs, which clears values
  // left by an earlier registration.
  if (with_optionals) {
    s.owner_worker_id = "w1";
    s.priority = 3;
    s.max_retries = 4;
    s.timeout_ms = 5000;
  }
  return s;
}

// An upsert binds its values twice, first for the tuple and then for the SET list, and the
// numbering runs on. For upsert_topic_deliveries $1 to $7 are the tuple, $8 to $11 the update and
// $12 and $13 its condition. At time 1000 a first delivery is stored with one attempt and a lease
// until 1500. A conflicting row is taken over, with one attempt more, only if it is not
// acknowledged and its lease ended at 1000 or earlier; otherwise nothing changes and RETURNING
// gives no row, which tells the caller that the lease was not won.
TEST(TopicStatementsGolden, Writes) {
  // Metadata and expiry are absent while notes are present, so one message covers both treatments
  // of an optional column. Seven columns shrink to five binds: PostgreSQL keeps the column list
  // and writes DEFAULT in two places, SQLite drops both columns. The bind list is the same either
  // way. The case below captures this object by reference, so it has to outlive the loop that
  // calls the builders.
  TopicMessage sparse{"m1", "orders", {1, 2}, std::nullopt, std::string("n"), 100, std::nullopt};
  // The fields are positional: after the PostgreSQL binds come the SQLite text, the SQLite binds,
  // then the cache flags for PostgreSQL and SQLite. A case that only changes a flag must still
  // fill the two optional places with nullopt. In the cursor update the position moves only
  // forward: "m7" replaces "m3" but not "m9". The IS NULL branch is needed for a subscription
  // without a position, because comparing NULL with "m7" is not true and the first move would
  // match no row.
  const GoldenCase cases[] = {
      {"upsert_topics with a retention",
       [](SqlDialect d) { return upsert_topics(d, "orders", std::int64_t{5000}, 100); },
       R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, $3, $4) )"
       R"(ON CONFLICT ("name") DO UPDATE SET "mode" = $5, "retention_ms" = $6)",
       {T("orders"), T("log"), I8(5000), I8(100), T("log"), I8(5000)},
       std::nullopt,
       std::nullopt,
       false,
       false},
      // Without a retention the tuple leaves the column to its NULL, the SET list clears it.
      {"upsert_topics without a retention",
       [](SqlDialect d) { return upsert_topics(d, "orders", std::nullopt, 100); },
       R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, DEFAULT, $3) )"
       R"(ON CONFLICT ("name") DO UPDATE SET "mode" = $4, "retention_ms" = $5)",
       {T("orders"), T("log"), I8(100), T("log"), Null(BindType::Int8)},
       R"(INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) )"
       R"(ON CONFLICT (`name`) DO UPDATE SET `mode` = ?, `retention_ms` = ?)",
       std::nullopt,
       false,
       false},
      {"insert_topic_messages",
       [&](SqlDialect d) { return insert_topic_messages(d, sparse); },
       R"(INSERT INTO "topic_messages" ("id", "topic", "payload", "metadata", "notes", "created_at", "expires_at") )"
       R"(VALUES ($1, $2, $3, DEFAULT, $4, $5, DEFAULT))",
       {T("m1"), T("orders"), Bind{BindType::Bytes, std::vector<std::uint8_t>{1, 2}}, T("n"), I8(100)},
       R"(INSERT INTO `topic_messages` (`id`, `topic`, `payload`, `notes`, `created_at`) VALUES (?, ?, ?, ?, ?))",
       std::nullopt,
       false,
       true},
      {"upsert_topic_deliveries",
       [](SqlDialect d) { return upsert_topic_deliveries(d, "orders", "billing", "m1", 1500, 1000); },
       R"(INSERT INTO "topic_deliveries" ("topic", "subscription_name", "message_id", "acked", "attempts", )"
       R"("lease_expires_at", "delivered_at") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("topic", )"
       R"("subscription_name", "message_id") DO UPDATE SET "acked" = $8, "attempts" = )"
       R"(("topic_deliveries"."attempts" + $9), "lease_expires_at" = $10, "delivered_at" = $11 WHERE )"
       R"((("topic_deliveries"."acked" = $12) AND ("topic_deliveries"."lease_expires_at" <= $13)) RETURNING )"
       R"("topic_deliveries"."message_id")",
       {T("orders"), T("billing"), T("m1"), B(false), I4(1), I8(1500), I8(1000), B(false), I4(1), I8(1500), I8(1000),
        B(false), I8(1000)},
       std::nullopt,
       std::nullopt,
       false,
       false},
      {"upsert_topic_subscriptions with every optional value",
       [](SqlDialect d) { return upsert_topic_subscriptions(d, registration(true)); },
       R"(INSERT INTO "topic_subscriptions" ("topic", "subscription_name", "task_name", "queue", "active", )"
       R"("durable", "owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms", "mode") VALUES ($1, )"
       R"($2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT ("topic", "subscription_name") DO UPDATE SET )"
       R"("task_name" = $13, "queue" = $14, "durable" = $15, "owner_worker_id" = $16, "priority" = $17, )"
       R"("max_retries" = $18, "timeout_ms" = $19, "mode" = $20)",
       {T("orders"), T("billing"), T("bill"), T("default"), B(true), B(true), T("w1"), I8(100), I4(3),    I4(4),
        I8(5000),    T("log"),     T("bill"), T("default"), B(true), T("w1"), I4(3),   I4(4),   I8(5000), T("log")},
       std::nullopt,
       std::nullopt,
       false,
       false},
      // Absent optional values: DEFAULT or left out in the tuple, NULL in the SET list.
      {"upsert_topic_subscriptions without optional values",
       [](SqlDialect d) { return upsert_topic_subscriptions(d, registration(false)); },
       R"(INSERT INTO "topic_subscriptions" ("topic", "subscription_name", "task_name", "queue", "active", )"
       R"("durable", "owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms", "mode") VALUES ($1, )"
       R"($2, $3, $4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8) ON CONFLICT ("topic", "subscription_name") )"
       R"(DO UPDATE SET "task_name" = $9, "queue" = $10, "durable" = $11, "owner_worker_id" = $12, )"
       R"("priority" = $13, "max_retries" = $14, "timeout_ms" = $15, "mode" = $16)",
       {T("orders"), T("billing"), T("bill"), T("default"), B(true), B(true), I8(100), T("log"), T("bill"),
        T("default"), B(true), Null(BindType::Text), Null(BindType::Int4), Null(BindType::Int4), Null(BindType::Int8),
        T("log")},
       R"(INSERT INTO `topic_subscriptions` (`topic`, `subscription_name`, `task_name`, `queue`, `active`, )"
       R"(`durable`, `created_at`, `mode`) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`topic`, )"
       R"(`subscription_name`) DO UPDATE SET `task_name` = ?, `queue` = ?, `durable` = ?, `owner_worker_id` = ?, )"
       R"(`priority` = ?, `max_retries` = ?, `timeout_ms` = ?, `mode` = ?)",
       std::nullopt,
       false,
       false},
      {"update_topic_deliveries_acked",
       [](SqlDialect d) { return update_topic_deliveries_acked(d, "orders", "billing", "m1"); },
       std::string(R"(UPDATE "topic_deliveries" SET "acked" = $1 WHERE )") + kDeliveryKeyAckedPg,
       {B(true), T("orders"), T("billing"), T("m1"), B(false)},
       std::nullopt,
       std::nullopt,
       false,
       false},
      {"update_topic_deliveries_lease",
       [](SqlDialect d) { return update_topic_deliveries_lease(d, "orders", "billing", "m1"); },
       std::string(R"(UPDATE "topic_deliveries" SET "lease_expires_at" = $1 WHERE )") + kDeliveryKeyAckedPg,
       {I8(0), T("orders"), T("billing"), T("m1"), B(false)},
       std::nullopt,
       std::nullopt,
       false,
       false},
      // The new cursor is bound twice: as the value and as the bound it must exceed.
      {"update_topic_subscriptions_cursor",
       [](SqlDialect d) { return update_topic_subscriptions_cursor(d, "orders", "billing", "m7"); },
       R"(UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE (((("topic_subscriptions"."topic" = $2) AND )"
       R"(("topic_subscriptions"."subscription_name" = $3)) AND ("topic_subscriptions"."mode" = $4)) AND )"
       R"((("topic_subscriptions"."cursor" IS NULL) OR ("topic_subscriptions"."cursor" < $5))))",
       {T("m7"), T("orders"), T("billing"), T("log"), T("m7")},
       std::nullopt,
       std::nullopt,
       false,
       false},
      {"update_topic_subscriptions_active",
       [](SqlDialect d) { return update_topic_subscriptions_active(d, "orders", "billing", false); },
       std::string(R"(UPDATE "topic_subscriptions" SET "active" = $1 WHERE )") + kSubKeyPg,
       {B(false), T("orders"), T("billing")},
       std::nullopt,
       std::nullopt,
       false,
       false},
      {"delete_topic_messages_by_ids",
       [](SqlDialect d) {
         // PostgreSQL takes the ids as one array bind, so its text is the same for a list of any
         // length and is expected to be cacheable. SQLite gets one question mark per id, two here
         // and one in the next case, so the text changes with the list and the flag is false.
         return delete_topic_messages_by_ids(d, {"m1", "m2"});
       },
       R"(DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1)))",
       {TL({"m1", "m2"})},
       R"(DELETE FROM `topic_messages` WHERE (`topic_messages`.`id` IN (?, ?)))",
       std::vector<Bind>{T("m1"), T("m2")},
       true,
       false},
      {"delete_topic_deliveries_by_messages",
       [](SqlDialect d) { return delete_topic_deliveries_by_messages(d, {"m1"}); },
       R"(DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1)))",
       {TL({"m1"})},
       R"(DELETE FROM `topic_deliveries` WHERE (`topic_deliveries`.`message_id` IN (?)))",
       std::vector<Bind>{T("m1")},
       true,
       false},
      {"delete_topic_subscriptions_orphaned",
       [](SqlDialect d) {
         // The worker list sits between two scalar binds: three binds on PostgreSQL, four on
         // SQLite. A non-durable subscription of "w3" created at 39999 is deleted; one created at
         // 40000 stays, as the comparison is strict. The IS NOT NULL test matters most when the
         // list is empty: != ALL over an empty array is true even for a NULL owner, as is 1=1, so
         // without it subscriptions that have no owner would be deleted as well.
         return delete_topic_subscriptions_orphaned(d, {"w1", "w2"}, 40000);
       },
       R"(DELETE FROM "topic_subscriptions" WHERE (((("topic_subscriptions"."durable" = $1) AND )"
       R"(("topic_subscriptions"."owner_worker_id" IS NOT NULL)) AND ("topic_subscriptions"."owner_worker_id" != )"
       R"(ALL($2))) AND ("topic_subscriptions"."created_at" < $3)))",
       {B(false), TL({"w1", "w2"}), I8(40000)},
       R"(DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`durable` = ?) AND )"
       R"((`topic_subscriptions`.`owner_worker_id` IS NOT NULL)) AND (`topic_subscriptions`.`owner_worker_id` NOT )"
       R"(IN (?, ?))) AND (`topic_subscriptions`.`created_at` < ?)))",
       std::vector<Bind>{B(false), T("w1"), T("w2"), I8(40000)},
       true,
       false},
      // No live worker: an empty array on PostgreSQL, a condition that always holds on SQLite.
      {"delete_topic_subscriptions_orphaned without live workers",
       [](SqlDialect d) { return delete_topic_subscriptions_orphaned(d, {}, 40000); },
       R"(DELETE FROM "topic_subscriptions" WHERE (((("topic_subscriptions"."durable" = $1) AND )"
       R"(("topic_subscriptions"."owner_worker_id" IS NOT NULL)) AND ("topic_subscriptions"."owner_worker_id" != )"
       R"(ALL($2))) AND ("topic_subscriptions"."created_at" < $3)))",
       {B(false), TL({}), I8(40000)},
       R"(DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`durable` = ?) AND )"
       R"((`topic_subscriptions`.`owner_worker_id` IS NOT NULL)) AND (1=1)) AND (`topic_subscriptions`.`created_at` < ?)))",
       std::vector<Bind>{B(false), I8(40000)},
       true,
       false},
      {"delete_topic_subscriptions_by_name",
       [](SqlDialect d) { return delete_topic_subscriptions_by_name(d, "orders", "billing"); },
       R"(DELETE FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $1) AND )"
       R"(("topic_subscriptions"."subscription_name" = $2)))",
       {T("orders"), T("billing")}},
  };
  // The checks inside do not stop the test at the first mismatch, so one run reports all differing
  // cases, each traced with its name and dialect.
  for (const GoldenCase& c : cases) check_golden(c);
}

// Binds follow the order of the placeholders in the text, not the order of the arguments. In
// select_leasable_messages "billing" is $1 because the join condition comes before WHERE, where
// "orders" is $2. A message that has no delivery for this subscription joins to NULLs and can be
// leased. One that was delivered but not acknowledged can be leased again once its lease time is
// 1000 or less at time 1000; a lease until 1001 still holds it back.
TEST(TopicStatementsGolden, Reads) {
  // Prefix of both select_messages_after_cursor texts. The leasable read cannot use it, since its
  // FROM opens with a parenthesised join.
  const std::string messages = std::string("SELECT ") + kMessageCols + R"( FROM "topic_messages")";
  // Complete as it stands for select_subscriptions_all, which has neither filter nor order. The
  // read by topic appends its condition and sorts by creation time, then by name, so that
  // subscriptions created at the same time still come in a fixed order.
  const std::string subs = std::string("SELECT ") + kSubCols + R"( FROM "topic_subscriptions")";
  // Common ending of the existence and the cursor read. Both bind "log" as $3, so a subscription
  // in another mode counts as not found, and both bind the limit 1 as a 64-bit value. In the
  // cursor read a subscription that has not moved yet gives one row holding NULL, while an unknown
  // one gives no row.
  const std::string log_key_where =
      R"( WHERE ((("topic_subscriptions"."topic" = $1) AND ("topic_subscriptions"."subscription_name" = $2)) AND )"
      R"(("topic_subscriptions"."mode" = $3)) LIMIT $4)";
  // The bounds fit together: reading after cursor "m3" uses >, while select_message_ids_upto uses
  // <=, so the message at the cursor belongs to the consumed side and no id falls on both. Expiry
  // includes its own instant, 1000 at time 1000, and messages without an expiry are never
  // selected. The expected 10000 also pins the value of kTopicPurgeBudget, so changing that
  // constant fails here. count_messages_after_cursor has no GROUP BY and gives one row even when
  // nothing matches: a count of 0 and a NULL minimum.
  const GoldenCase cases[] = {
      // The subscription is tested in the join, so other subscriptions' deliveries hide nothing.
      {"select_leasable_messages",
       [](SqlDialect d) { return select_leasable_messages(d, "orders", "billing", 1000, 10); },
       std::string("SELECT ") + kMessageCols +
           R"( FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = )"
           R"("topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND )"
           R"(("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = $2) )"
           R"(AND (("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND )"
           R"(("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."id" ASC LIMIT $5)",
       {T("billing"), T("orders"), B(false), I8(1000), I8(10)}},
      {"select_subscription_name_exists",
       [](SqlDialect d) { return select_subscription_name_exists(d, "orders", "billing"); },
       R"(SELECT "topic_subscriptions"."subscription_name" FROM "topic_subscriptions")" + log_key_where,
       {T("orders"), T("billing"), T("log"), I8(1)}},
      {"select_subscription_cursor",
       [](SqlDialect d) { return select_subscription_cursor(d, "orders", "billing"); },
       R"(SELECT "topic_subscriptions"."cursor" FROM "topic_subscriptions")" + log_key_where,
       {T("orders"), T("billing"), T("log"), I8(1)}},
      {"select_messages_after_cursor without a cursor",
       [](SqlDialect d) { return select_messages_after_cursor(d, "orders", std::nullopt, 20); },
       messages + R"( WHERE ("topic_messages"."topic" = $1) ORDER BY "topic_messages"."id" ASC LIMIT $2)",
       {T("orders"), I8(20)}},
      {"select_messages_after_cursor with a cursor",
       [](SqlDialect d) { return select_messages_after_cursor(d, "orders", std::string("m3"), 20); },
       messages + R"( WHERE (("topic_messages"."topic" = $1) AND ("topic_messages"."id" > $2)) ORDER BY )"
                  R"("topic_messages"."id" ASC LIMIT $3)",
       {T("orders"), T("m3"), I8(20)}},
      {"select_subscription_cursors_by_mode",
       [](SqlDialect d) { return select_subscription_cursors_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."subscription_name", )"
       R"("topic_subscriptions"."cursor" FROM "topic_subscriptions" WHERE ("topic_subscriptions"."mode" = $1))",
       {T("log")}},
      {"count_messages_after_cursor",
       [](SqlDialect d) { return count_messages_after_cursor(d, "orders", std::string("m3")); },
       R"(SELECT COUNT(*), min("topic_messages"."created_at") FROM "topic_messages" WHERE )"
       R"((("topic_messages"."topic" = $1) AND ("topic_messages"."id" > $2)) LIMIT $3)",
       {T("orders"), T("m3"), I8(1)}},
      {"select_topic_cursors_by_mode",
       [](SqlDialect d) { return select_topic_cursors_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."cursor" FROM "topic_subscriptions" WHERE )"
       R"(("topic_subscriptions"."mode" = $1))",
       {T("log")}},
      {"select_message_ids_expired",
       [](SqlDialect d) { return select_message_ids_expired(d, 1000, kTopicPurgeBudget); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE (("topic_messages"."expires_at" IS NOT NULL) )"
       R"(AND ("topic_messages"."expires_at" <= $1)) LIMIT $2)",
       {I8(1000), I8(10000)}},
      {"select_message_ids_upto",
       [](SqlDialect d) { return select_message_ids_upto(d, "orders", "m3", 9000); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE (("topic_messages"."topic" = $1) AND )"
       R"(("topic_messages"."id" <= $2)) LIMIT $3)",
       {T("orders"), T("m3"), I8(9000)}},
      {"select_delivery_subscriptions",
       [](SqlDialect d) { return select_delivery_subscriptions(d); },
       R"(SELECT DISTINCT "topic_deliveries"."topic", "topic_deliveries"."subscription_name" FROM )"
       R"("topic_deliveries")",
       {}},
      {"select_subscriptions_by_mode",
       [](SqlDialect d) { return select_subscriptions_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."subscription_name" FROM )"
       R"("topic_subscriptions" WHERE ("topic_subscriptions"."mode" = $1))",
       {T("log")}},
      {"select_message_ids_by_topic",
       [](SqlDialect d) { return select_message_ids_by_topic(d, "orders", 9000); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) ORDER BY )"
       R"("topic_messages"."id" ASC LIMIT $2)",
       {T("orders"), I8(9000)}},
      {"select_delivery_counts_by_message",
       [](SqlDialect d) {
         // The list stands between two scalars here too, so SQLite's acked bind moves from third
         // to fourth place for two ids. Only acknowledged deliveries are counted, and grouping
         // happens after the filter: a message nobody has acknowledged has no row at all, not a
         // row with 0, and the caller has to treat a missing id as zero.
         return select_delivery_counts_by_message(d, "orders", {"m1", "m2"});
       },
       R"(SELECT "topic_deliveries"."message_id", COUNT(*) FROM "topic_deliveries" WHERE )"
       R"(((("topic_deliveries"."topic" = $1) AND ("topic_deliveries"."message_id" = ANY($2))) AND )"
       R"(("topic_deliveries"."acked" = $3)) GROUP BY "topic_deliveries"."message_id")",
       {T("orders"), TL({"m1", "m2"}), B(true)},
       R"(SELECT `topic_deliveries`.`message_id`, COUNT(*) FROM `topic_deliveries` WHERE )"
       R"((((`topic_deliveries`.`topic` = ?) AND (`topic_deliveries`.`message_id` IN (?, ?))) AND )"
       R"((`topic_deliveries`.`acked` = ?)) GROUP BY `topic_deliveries`.`message_id`)",
       std::vector<Bind>{T("orders"), T("m1"), T("m2"), B(true)},
       true,
       false},
      {"select_subscriptions_all", [](SqlDialect d) { return select_subscriptions_all(d); }, subs, {}},
      {"select_active_subscriptions_by_topic",
       [](SqlDialect d) { return select_active_subscriptions_by_topic(d, "orders"); },
       subs + R"( WHERE (("topic_subscriptions"."topic" = $1) AND ("topic_subscriptions"."active" = $2)) ORDER BY )"
              R"("topic_subscriptions"."created_at" ASC, "topic_subscriptions"."subscription_name" ASC)",
       {T("orders"), B(true)}},
      {"select_topics_all",
       [](SqlDialect d) { return select_topics_all(d); },
       R"(SELECT "topics"."name", "topics"."mode", "topics"."retention_ms", "topics"."created_at" FROM "topics")",
       {}},
      {"select_topic_by_name",
       [](SqlDialect d) { return select_topic_by_name(d, "orders"); },
       R"(SELECT "topics"."name", "topics"."mode", "topics"."retention_ms", "topics"."created_at" FROM "topics" )"
       R"(WHERE ("topics"."name" = $1) LIMIT $2)",
       {T("orders"), I8(1)}},
  };
  // Among the reads only the delivery count gives its own SQLite text. The others rely on the
  // derived one, which works because their placeholders are numbered in order of appearance, so
  // plain question marks take the same binds.
  for (const GoldenCase& c : cases) check_golden(c);
}

}  // namespace
}  // namespace tarvok::sql

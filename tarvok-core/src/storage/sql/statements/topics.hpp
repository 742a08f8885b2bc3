#pragma once
// The statements of publish and subscribe on the SQL backends: declared topics, stored messages,
// per-subscription deliveries (leases and acknowledgements) and subscriptions with their log
// cursors. Every function renders one statement for either dialect; running it, and the
// transaction around it, is the backend's. Rows are read by position with the readers at the end,
// which take either engine's row reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/topic.hpp"
#include "storage/sql/statement.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"

namespace tarvok::sql {

// The two modes of topics and subscriptions. Only log topics are declared; only log subscriptions
// have cursors and leases.
inline constexpr std::string_view kTopicModeLog = "log";
inline constexpr std::string_view kTopicModeFanout = "fanout";

// The most message ids one purge run collects, shared by all its id selections.
inline constexpr std::int64_t kTopicPurgeBudget = 10000;

// ---- Writes ------------------------------------------------------------------------------------

// A topic declared in mode "log". A re-declaration keeps name and created_at and replaces mode and
// retention_ms; an absent retention clears the stored one.
InsertRow topics_insert_row(std::string_view name, const std::optional<std::int64_t>& retention_ms, std::int64_t now);
Assignments topics_changeset_mode_retention(const std::optional<std::int64_t>& retention_ms);
Rendered upsert_topics(SqlDialect dialect, std::string_view name, const std::optional<std::int64_t>& retention_ms,
                       std::int64_t now);

// One message row, written as given (the caller picks the id, created_at and expiry).
Rendered insert_topic_messages(SqlDialect dialect, const TopicMessage& message);

// A lease of one message to one subscription: the first lease inserts attempts 1, a later one
// counts one more attempt in the database and renews the lease, but only of a delivery that is
// unacknowledged and whose lease ran out at or before `now` (the guard of `select_leasable_messages`,
// checked again on the row itself). Returns the message_id when the lease was taken and no row when
// the guard refused it, so a lease never undoes an ack nor takes a live lease over.
Assignments topic_deliveries_changeset_redeliver(std::int64_t lease_expires_at, std::int64_t now);
Sql where_delivery_leasable(std::int64_t now);  // acked = false AND lease_expires_at <= now
Rendered upsert_topic_deliveries(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                 std::string_view message_id, std::int64_t lease_expires_at, std::int64_t now);

// One registration. Binds `active` true and every other value from the entry (created_at is the
// caller's now); never writes `cursor`. On a conflict active, cursor and created_at are kept and
// everything else is replaced, an absent optional value clearing the stored one.
InsertRow topic_subscriptions_insert_row(const SubEntry& registration);
Assignments topic_subscriptions_changeset_registration(const SubEntry& registration);
Rendered upsert_topic_subscriptions(SqlDialect dialect, const SubEntry& registration);

// Guarded single-row changes; zero rows changed means the guard did not hold.
// ack: acked = true where the delivery exists and is unacknowledged.
Rendered update_topic_deliveries_acked(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id);
// nack: lease_expires_at = 0 (leasable at once) where the delivery is unacknowledged.
Rendered update_topic_deliveries_lease(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id);
// Moves a log subscription's cursor forward only: where it is NULL or lower, as text, than `cursor`.
Rendered update_topic_subscriptions_cursor(SqlDialect dialect, std::string_view topic,
                                           std::string_view subscription_name, std::string_view cursor);
Rendered update_topic_subscriptions_active(SqlDialect dialect, std::string_view topic,
                                           std::string_view subscription_name, bool active);

// The purge's deletes, messages first and then their deliveries, with one id list.
Rendered delete_topic_messages_by_ids(SqlDialect dialect, std::vector<std::string> ids);
Rendered delete_topic_deliveries_by_messages(SqlDialect dialect, std::vector<std::string> message_ids);
// Ephemeral (non-durable) owned subscriptions whose owner is not among `live_worker_ids` and that
// were created strictly before `cutoff` (now minus 60000 ms). An empty list keeps no ephemeral
// owned subscription older than that. Durable subscriptions are never removed here.
Rendered delete_topic_subscriptions_orphaned(SqlDialect dialect, std::vector<std::string> live_worker_ids,
                                             std::int64_t cutoff);
Rendered delete_topic_subscriptions_by_name(SqlDialect dialect, std::string_view topic,
                                            std::string_view subscription_name);

// ---- Filter pieces -----------------------------------------------------------------------------
Sql where_subscription_key(std::string_view topic, std::string_view subscription_name);
// where_subscription_key AND mode = "log".
Sql where_log_subscription_key(std::string_view topic, std::string_view subscription_name);
// (cursor IS NULL OR cursor < ?)
Sql where_subscription_cursor_behind(std::string_view cursor);
Sql where_log_cursor_update(std::string_view topic, std::string_view subscription_name, std::string_view cursor);
// ((topic = ?) AND ((subscription_name = ?) AND (message_id = ?))) AND (acked = ?)
Sql where_delivery_key_acked(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                             bool acked);
Sql where_subscription_orphaned(std::vector<std::string> live_worker_ids, std::int64_t cutoff);
// Extends the filter built so far with (topic_messages.id > cursor).
void and_topic_messages_id_gt(std::optional<Sql>& filter, std::string_view cursor);

// ---- Reads -------------------------------------------------------------------------------------
// Leasing: the messages of `topic` that `subscription_name` has never leased, or whose lease is
// unacknowledged and ran out at or before `now`, oldest id first.
Rendered select_leasable_messages(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                  std::int64_t now, std::int64_t limit);
// One row when the log subscription exists.
Rendered select_subscription_name_exists(SqlDialect dialect, std::string_view topic,
                                         std::string_view subscription_name);

// Cursor reading and log statistics.
Rendered select_subscription_cursor(SqlDialect dialect, std::string_view topic, std::string_view subscription_name);
// The messages after the cursor (from the first when it is NULL), oldest first.
Rendered select_messages_after_cursor(SqlDialect dialect, std::string_view topic,
                                      const std::optional<std::string>& cursor, std::int64_t limit);
Rendered select_subscription_cursors_by_mode(SqlDialect dialect);  // topic, subscription_name, cursor
// COUNT(*) and min(created_at) of the messages after the cursor.
Rendered count_messages_after_cursor(SqlDialect dialect, std::string_view topic,
                                     const std::optional<std::string>& cursor);

// Purging; `limit` is the part of the run's budget still free.
Rendered select_topic_cursors_by_mode(SqlDialect dialect);  // topic, cursor of every log subscription
Rendered select_message_ids_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit);
Rendered select_message_ids_upto(SqlDialect dialect, std::string_view topic, std::string_view cursor,
                                 std::int64_t limit);
Rendered select_delivery_subscriptions(SqlDialect dialect);  // DISTINCT topic, subscription_name
Rendered select_subscriptions_by_mode(SqlDialect dialect);   // topic, subscription_name of log subscriptions
Rendered select_message_ids_by_topic(SqlDialect dialect, std::string_view topic, std::int64_t limit);
// message_id, COUNT(*) of the acknowledged deliveries of `message_ids`; run with a non-empty list.
Rendered select_delivery_counts_by_message(SqlDialect dialect, std::string_view topic,
                                           std::vector<std::string> message_ids);

// Subscriptions and declared topics.
Rendered select_subscriptions_all(SqlDialect dialect);
Rendered select_active_subscriptions_by_topic(SqlDialect dialect, std::string_view topic);
Rendered select_topics_all(SqlDialect dialect);
Rendered select_topic_by_name(SqlDialect dialect, std::string_view name);

// ---- Row readers (SqliteRowReader or PgRowReader) ----------------------------------------------

struct NamedTopic {
  std::string name;
  TopicEntry entry;
  friend bool operator==(const NamedTopic&, const NamedTopic&) = default;
};
struct SubscriptionKeyRow {
  std::string topic;
  std::string subscription_name;
  friend bool operator==(const SubscriptionKeyRow&, const SubscriptionKeyRow&) = default;
};
struct TopicCursorRow {
  std::string topic;
  std::optional<std::string> cursor;
};
struct SubscriptionCursorRow {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
};
struct MessageCountOldestRow {
  std::int64_t count = 0;
  std::optional<std::int64_t> oldest_created_at;  // NULL when no message matched
};
struct MessageCountRow {
  std::string message_id;
  std::int64_t count = 0;
};

template <class R>
Result<TopicMessage> read_topic_message(R& r) {
  TopicMessage m;
  m.id = TRY(r.text());
  m.topic = TRY(r.text());
  m.payload = TRY(r.bytes());
  m.metadata = TRY(r.opt_text());
  m.notes = TRY(r.opt_text());
  m.created_at = TRY(r.int8());
  m.expires_at = TRY(r.opt_int8());
  return m;
}

template <class R>
Result<SubEntry> read_sub_entry(R& r) {
  SubEntry s;
  s.topic = TRY(r.text());
  s.subscription_name = TRY(r.text());
  s.task_name = TRY(r.text());
  s.queue = TRY(r.text());
  s.active = TRY(r.boolean());
  s.durable = TRY(r.boolean());
  s.owner_worker_id = TRY(r.opt_text());
  s.created_at = TRY(r.int8());
  s.priority = TRY(r.opt_int4());
  s.max_retries = TRY(r.opt_int4());
  s.timeout_ms = TRY(r.opt_int8());
  s.mode = TRY(r.text());
  s.cursor = TRY(r.opt_text());
  return s;
}

template <class R>
Result<NamedTopic> read_named_topic(R& r) {
  NamedTopic t;
  t.name = TRY(r.text());
  t.entry.mode = TRY(r.text());
  t.entry.retention_ms = TRY(r.opt_int8());
  t.entry.created_at = TRY(r.int8());
  return t;
}

template <class R>
Result<SubscriptionKeyRow> read_subscription_key_row(R& r) {
  SubscriptionKeyRow k;
  k.topic = TRY(r.text());
  k.subscription_name = TRY(r.text());
  return k;
}

template <class R>
Result<TopicCursorRow> read_topic_cursor_row(R& r) {
  TopicCursorRow c;
  c.topic = TRY(r.text());
  c.cursor = TRY(r.opt_text());
  return c;
}

template <class R>
Result<SubscriptionCursorRow> read_subscription_cursor_row(R& r) {
  SubscriptionCursorRow c;
  c.topic = TRY(r.text());
  c.subscription_name = TRY(r.text());
  c.cursor = TRY(r.opt_text());
  return c;
}

template <class R>
Result<MessageCountOldestRow> read_message_count_oldest_row(R& r) {
  MessageCountOldestRow c;
  c.count = TRY(r.int8());
  c.oldest_created_at = TRY(r.opt_int8());
  return c;
}

template <class R>
Result<MessageCountRow> read_message_count_row(R& r) {
  MessageCountRow c;
  c.message_id = TRY(r.text());
  c.count = TRY(r.int8());
  return c;
}

}  // namespace tarvok::sql

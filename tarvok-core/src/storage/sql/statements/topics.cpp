/*
 * Builds the SQL and bound values of publish and subscribe; nothing is run here and no state is
 * kept between calls. A consumer with leases gets candidates from select_leasable_messages, takes
 * each one with upsert_topic_deliveries, and then acks or nacks that delivery row. A consumer with
 * a cursor reads the cursor, selects the messages after it and moves it forward. The purge first
 * collects message ids under a limit, then deletes by those ids. Filters shared between a read and
 * its write keep the two in agreement, and message ids are compared as text throughout, so their
 * text order is the reading order.
 */
#include "storage/sql/statements/topics.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

namespace dlv = topic_deliveries;
namespace msg = topic_messages;
namespace sub = topic_subscriptions;

// The assignment lists here always hold at least one item, so the UPDATE frame cannot refuse them.
Rendered rendered_update(const Update& update, SqlDialect dialect) {
  return std::move(update.render(dialect)).value();
}

// The same constant that topics_insert_row stores, so the filters on subscription mode and the
// declared topics cannot drift apart in spelling.
Sql log_mode() {
  return text(kTopicModeLog);
}

}  // namespace

// ---- Writes ------------------------------------------------------------------------------------

InsertRow topics_insert_row(std::string_view name, const std::optional<std::int64_t>& retention_ms, std::int64_t now) {
  InsertRow row;
  // created_at is set here and left out of topics_changeset_mode_retention, which is how a
  // re-declaration keeps the first time.
  row.value(topics::name, text(name))
      .value(topics::mode, text(kTopicModeLog))
      .value(topics::retention_ms, opt_int8(retention_ms))
      .value(topics::created_at, int8(now));
  return row;
}

// The optional goes through int8 here, not opt_int8 as in the insert row: the column has to stay
// in the SET list and become NULL. A topic declared with 60000 and then again without a retention
// would otherwise keep 60000.
Assignments topics_changeset_mode_retention(const std::optional<std::int64_t>& retention_ms) {
  return Assignments().set(topics::mode, text(kTopicModeLog)).set(topics::retention_ms, int8(retention_ms));
}

Rendered upsert_topics(SqlDialect dialect, std::string_view name, const std::optional<std::int64_t>& retention_ms,
                       std::int64_t now) {
  return upsert_topics(dialect, topics_insert_row(name, retention_ms, now),
                       topics_changeset_mode_retention(retention_ms));
}

Rendered insert_topic_messages(SqlDialect dialect, const TopicMessage& message) {
  InsertRow row;
  row.value(msg::id, text(message.id))
      .value(msg::topic, text(message.topic))
      .value(msg::payload, bytes(message.payload))
      .value(msg::metadata, opt_text(message.metadata))
      .value(msg::notes, opt_text(message.notes))
      .value(msg::created_at, int8(message.created_at))
      .value(msg::expires_at, opt_int8(message.expires_at));
  return insert_topic_messages(dialect, std::move(row));
}

// The increment is computed from the stored row, so the caller needs no earlier read of attempts:
// 1 after the insert, 2 after the next lease, and so on. Setting acked to false changes nothing
// under the guard of upsert_topic_deliveries, which admits unacknowledged rows only.
Assignments topic_deliveries_changeset_redeliver(std::int64_t lease_expires_at, std::int64_t now) {
  return Assignments()
      .set(dlv::acked, boolean(false))
      .set(dlv::attempts, topic_deliveries_attempts_plus_bind(1))
      .set(dlv::lease_expires_at, int8(lease_expires_at))
      .set(dlv::delivered_at, int8(now));
}

// Two consumers of one subscription may select the same message. The first one's write stores a
// lease that ends after now; the second one then meets the conflict, fails the guard and gets no
// row back. The caller must therefore hand out only the messages for which a row was returned, and
// must pass a lease_expires_at later than now, or the message can be leased again at once.
Rendered upsert_topic_deliveries(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                 std::string_view message_id, std::int64_t lease_expires_at, std::int64_t now) {
  InsertRow row;
  row.value(dlv::topic, text(topic))
      .value(dlv::subscription_name, text(subscription_name))
      .value(dlv::message_id, text(message_id))
      .value(dlv::acked, boolean(false))
      .value(dlv::attempts, int4(1))
      .value(dlv::lease_expires_at, int8(lease_expires_at))
      .value(dlv::delivered_at, int8(now));
  return upsert_topic_deliveries(dialect, std::move(row), topic_deliveries_changeset_redeliver(lease_expires_at, now),
                                 where_delivery_leasable(now));
}

// The end of the lease is inclusive: with lease_expires_at 31000 the delivery is refused at 30999
// and leasable at 31000. Changing this test changes both the selection of candidates and the guard
// of the upsert, which have to agree.
Sql where_delivery_leasable(std::int64_t now) {
  return and_(eq(dlv::acked, boolean(false)), le(dlv::lease_expires_at, int8(now)));
}

InsertRow topic_subscriptions_insert_row(const SubEntry& s) {
  InsertRow row;
  // The active and cursor fields of the entry are not read, so an entry loaded from the store and
  // inserted again starts active and without a cursor.
  row.value(sub::topic, text(s.topic))
      .value(sub::subscription_name, text(s.subscription_name))
      .value(sub::task_name, text(s.task_name))
      .value(sub::queue, text(s.queue))
      .value(sub::active, boolean(true))
      .value(sub::durable, boolean(s.durable))
      .value(sub::owner_worker_id, opt_text(s.owner_worker_id))
      .value(sub::created_at, int8(s.created_at))
      .value(sub::priority, opt_int4(s.priority))
      .value(sub::max_retries, opt_int4(s.max_retries))
      .value(sub::timeout_ms, opt_int8(s.timeout_ms))
      .value(sub::mode, text(s.mode));
  return row;
}

// Leaving active out means that a subscription switched off by update_topic_subscriptions_active
// stays off when it is registered again. Leaving created_at out means that the age tested in
// where_subscription_orphaned counts from the first registration. A column added to the insert row
// has to be added here too if a new registration should replace it.
Assignments topic_subscriptions_changeset_registration(const SubEntry& s) {
  return Assignments()
      .set(sub::task_name, text(s.task_name))
      .set(sub::queue, text(s.queue))
      .set(sub::durable, boolean(s.durable))
      .set(sub::owner_worker_id, text(s.owner_worker_id))
      .set(sub::priority, int4(s.priority))
      .set(sub::max_retries, int4(s.max_retries))
      .set(sub::timeout_ms, int8(s.timeout_ms))
      .set(sub::mode, text(s.mode));
}

Rendered upsert_topic_subscriptions(SqlDialect dialect, const SubEntry& registration) {
  return upsert_topic_subscriptions(dialect, topic_subscriptions_insert_row(registration),
                                    topic_subscriptions_changeset_registration(registration));
}

Rendered update_topic_deliveries_acked(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id) {
  Update u(dlv::table);
  // A second ack of the same delivery matches no row, since acked is already true. The lease time
  // is not part of the filter, so an ack that arrives after the lease ran out still counts while
  // the delivery is unacknowledged.
  u.set(dlv::acked, boolean(true)).where(where_delivery_key_acked(topic, subscription_name, message_id, false));
  return rendered_update(u, dialect);
}

Rendered update_topic_deliveries_lease(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id) {
  Update u(dlv::table);
  // Zero satisfies lease_expires_at <= now for any now from 0 up. attempts stays as it is; the
  // next lease does the counting. An acknowledged delivery does not match, so a late nack cannot
  // reopen it.
  u.set(dlv::lease_expires_at, int8(std::int64_t{0}))
      .where(where_delivery_key_acked(topic, subscription_name, message_id, false));
  return rendered_update(u, dialect);
}

Rendered update_topic_subscriptions_cursor(SqlDialect dialect, std::string_view topic,
                                           std::string_view subscription_name, std::string_view cursor) {
  Update u(sub::table);
  // Committing the cursor already stored changes no row, because the comparison is strict; zero
  // rows can thus mean a repeated or older cursor as well as a missing log subscription.
  u.set(sub::cursor, text(cursor)).where(where_log_cursor_update(topic, subscription_name, cursor));
  return rendered_update(u, dialect);
}

Rendered update_topic_subscriptions_active(SqlDialect dialect, std::string_view topic,
                                           std::string_view subscription_name, bool active) {
  Update u(sub::table);
  // The present value is not tested, so a row that already has it still counts as changed, and
  // zero rows means that there is no such subscription.
  u.set(sub::active, boolean(active)).where(where_subscription_key(topic, subscription_name));
  return rendered_update(u, dialect);
}

// The filter names no topic, so one list may mix ids of several topics. The list is moved into the
// statement; a caller that also needs it for delete_topic_deliveries_by_messages has to pass a
// copy here.
Rendered delete_topic_messages_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return Delete(msg::table).where(in_texts(msg::id, std::move(ids))).render(dialect);
}

// Matches by message alone, so the deliveries of all subscriptions to these messages go together.
Rendered delete_topic_deliveries_by_messages(SqlDialect dialect, std::vector<std::string> message_ids) {
  return Delete(dlv::table).where(in_texts(dlv::message_id, std::move(message_ids))).render(dialect);
}

Rendered delete_topic_subscriptions_orphaned(SqlDialect dialect, std::vector<std::string> live_worker_ids,
                                             std::int64_t cutoff) {
  return Delete(sub::table).where(where_subscription_orphaned(std::move(live_worker_ids), cutoff)).render(dialect);
}

Rendered delete_topic_subscriptions_by_name(SqlDialect dialect, std::string_view topic,
                                            std::string_view subscription_name) {
  return Delete(sub::table).where(where_subscription_key(topic, subscription_name)).render(dialect);
}

// ---- Filter pieces -----------------------------------------------------------------------------

Sql where_subscription_key(std::string_view topic, std::string_view subscription_name) {
  return and_(eq(sub::topic, text(topic)), eq(sub::subscription_name, text(subscription_name)));
}

// A fanout subscription of the same name does not match, so to the cursor statements and the
// existence check it looks like a missing one.
Sql where_log_subscription_key(std::string_view topic, std::string_view subscription_name) {
  return and_(where_subscription_key(topic, subscription_name), eq(sub::mode, log_mode()));
}

// In SQL, NULL < ? is not true, so without the IS NULL branch a new subscription could never store
// its first cursor. The comparison is by text: "10" sorts before "9", so a cursor at "9" would
// refuse a move to "10". Ids must therefore sort as text in the order in which they are to be
// read.
Sql where_subscription_cursor_behind(std::string_view cursor) {
  return or_(is_null(sub::cursor), lt(sub::cursor, text(cursor)));
}

Sql where_log_cursor_update(std::string_view topic, std::string_view subscription_name, std::string_view cursor) {
  return and_(where_log_subscription_key(topic, subscription_name), where_subscription_cursor_behind(cursor));
}

// `acked` is the value the row must hold now, not the one to write; ack and nack both pass false.
Sql where_delivery_key_acked(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                             bool acked) {
  return and_(and_(eq(dlv::topic, text(topic)),
                   and_(eq(dlv::subscription_name, text(subscription_name)), eq(dlv::message_id, text(message_id)))),
              eq(dlv::acked, boolean(acked)));
}

// The owner test does not decide alone. A subscription without an owner stays whatever the list
// holds, and so does a young one whose owner is not listed: with now 200000 and cutoff 140000, one
// created at 150000 is kept and one at 139999 goes.
Sql where_subscription_orphaned(std::vector<std::string> live_worker_ids, std::int64_t cutoff) {
  // A durable subscription outlives its owner: only ephemeral ones go with the worker.
  return and_(and_(and_(eq(sub::durable, boolean(false)), is_not_null(sub::owner_worker_id)),
                   not_in_texts(sub::owner_worker_id, std::move(live_worker_ids))),
              lt(sub::created_at, int8(cutoff)));
}

// Strictly greater, so the message the cursor stands on is not read again.
void and_topic_messages_id_gt(std::optional<Sql>& filter, std::string_view cursor) {
  and_extend(filter, gt(msg::id, text(cursor)));
}

// ---- Reads -------------------------------------------------------------------------------------

Rendered select_leasable_messages(SqlDialect dialect, std::string_view topic, std::string_view subscription_name,
                                  std::int64_t now, std::int64_t limit) {
  // A NULL message_id from the join marks a message with no delivery row for this subscription.
  // That is why subscription_name goes into the join: as a WHERE term it would drop exactly those
  // messages. The result lists candidates and reserves nothing; each one still has to be leased
  // with upsert_topic_deliveries.
  Sql leasable = or_(is_null(dlv::message_id), where_delivery_leasable(now));
  return Select(msg::table)
      .columns(topic_messages_select_all())
      .from(topic_messages_join_deliveries(subscription_name))
      .where(eq(msg::topic, text(topic)))
      .where(std::move(leasable))
      .order_by(order_topic_messages_by_id_asc())
      .limit(limit)
      .render(dialect);
}

Rendered select_subscription_name_exists(SqlDialect dialect, std::string_view topic,
                                         std::string_view subscription_name) {
  return Select(sub::table)
      .columns(columns({sub::subscription_name}))
      .where(where_log_subscription_key(topic, subscription_name))
      .limit(1)
      .render(dialect);
}

// Two empty outcomes differ: no row means that there is no such log subscription, while a row with
// NULL means that its cursor was never set and reading starts at the first message.
Rendered select_subscription_cursor(SqlDialect dialect, std::string_view topic, std::string_view subscription_name) {
  return Select(sub::table)
      .columns(columns({sub::cursor}))
      .where(where_log_subscription_key(topic, subscription_name))
      .limit(1)
      .render(dialect);
}

Rendered select_messages_after_cursor(SqlDialect dialect, std::string_view topic,
                                      const std::optional<std::string>& cursor, std::int64_t limit) {
  std::optional<Sql> filter = eq(msg::topic, text(topic));
  if (cursor) and_topic_messages_id_gt(filter, *cursor);
  // The order matters together with the limit: with ids a to d, cursor a and limit 2, the page is
  // b and c, and the cursor may move to c. Unordered, the page could be b and d, and moving to d
  // would skip c.
  return assembled_select_topic_messages()
      .where(std::move(filter))
      .order_by(order_topic_messages_by_id_asc())
      .limit(limit)
      .render(dialect);
}

Rendered select_subscription_cursors_by_mode(SqlDialect dialect) {
  return Select(sub::table)
      .columns(topic_subscriptions_select_topic_subscription_cursor())
      .where(eq(sub::mode, log_mode()))
      .render(dialect);
}

Rendered count_messages_after_cursor(SqlDialect dialect, std::string_view topic,
                                     const std::optional<std::string>& cursor) {
  // The same filter as in select_messages_after_cursor, so the count is what a reader with this
  // cursor still has ahead. An aggregate without GROUP BY yields one row even when nothing matches
  // (0 and NULL), and the limit applies to that row, not to the messages counted.
  std::optional<Sql> filter = eq(msg::topic, text(topic));
  if (cursor) and_topic_messages_id_gt(filter, *cursor);
  return Select(msg::table)
      .columns(topic_messages_select_count_min_created())
      .where(std::move(filter))
      .limit(1)
      .render(dialect);
}

// A topic comes back once for each of its log subscriptions, inactive ones and NULL cursors
// included; reducing them to one cursor per topic is left to the caller.
Rendered select_topic_cursors_by_mode(SqlDialect dialect) {
  return Select(sub::table)
      .columns(topic_subscriptions_select_topic_cursor())
      .where(eq(sub::mode, log_mode()))
      .render(dialect);
}

// Covers all topics. A message whose expires_at equals now is already expired, and one without an
// expiry is not selected. There is no order, so the limit takes an arbitrary part of the matches.
Rendered select_message_ids_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit) {
  return Select(msg::table)
      .columns(columns({msg::id}))
      .where(is_not_null(msg::expires_at))
      .where(le(msg::expires_at, int8(now)))
      .limit(limit)
      .render(dialect);
}

// Includes the cursor's own message, the counterpart of the strict test in
// and_topic_messages_id_gt: with cursor c, ids a to c are selected and reading goes on at d. The
// caller must pass a cursor that all log subscriptions of the topic have reached, or unread
// messages are selected too.
Rendered select_message_ids_upto(SqlDialect dialect, std::string_view topic, std::string_view cursor,
                                 std::int64_t limit) {
  return Select(msg::table)
      .columns(columns({msg::id}))
      .where(eq(msg::topic, text(topic)))
      .where(le(msg::id, text(cursor)))
      .limit(limit)
      .render(dialect);
}

// DISTINCT reduces one row per delivery to one per subscription. A subscription that has leased
// nothing yet is absent here; for log subscriptions, select_subscriptions_by_mode supplies it.
Rendered select_delivery_subscriptions(SqlDialect dialect) {
  return Select(dlv::table).distinct().columns(topic_deliveries_select_topic_subscription()).render(dialect);
}

Rendered select_subscriptions_by_mode(SqlDialect dialect) {
  return Select(sub::table)
      .columns(topic_subscriptions_select_topic_subscription())
      .where(eq(sub::mode, log_mode()))
      .render(dialect);
}

// Acknowledgements are not looked at here; select_delivery_counts_by_message supplies them for the
// ids returned.
Rendered select_message_ids_by_topic(SqlDialect dialect, std::string_view topic, std::int64_t limit) {
  return Select(msg::table)
      .columns(columns({msg::id}))
      .where(eq(msg::topic, text(topic)))
      .order_by(order_topic_messages_by_id_asc())
      .limit(limit)
      .render(dialect);
}

// A message without any acknowledged delivery forms no group and has no row, so the caller must
// read a missing id as zero. If m1 is acknowledged by two subscriptions and m2 by none, the result
// is the single row (m1, 2).
Rendered select_delivery_counts_by_message(SqlDialect dialect, std::string_view topic,
                                           std::vector<std::string> message_ids) {
  return Select(dlv::table)
      .columns(topic_deliveries_select_message_count())
      .where(eq(dlv::topic, text(topic)))
      .where(in_texts(dlv::message_id, std::move(message_ids)))
      .where(eq(dlv::acked, boolean(true)))
      .group_by(columns({dlv::message_id}))
      .render(dialect);
}

Rendered select_subscriptions_all(SqlDialect dialect) {
  return Select(sub::table).columns(topic_subscriptions_select_all()).render(dialect);
}

// Mode is not filtered, so fanout and log subscriptions come back together and the caller has to
// tell them apart by the entry's mode.
Rendered select_active_subscriptions_by_topic(SqlDialect dialect, std::string_view topic) {
  return Select(sub::table)
      .columns(topic_subscriptions_select_all())
      .where(eq(sub::topic, text(topic)))
      .where(eq(sub::active, boolean(true)))
      .order_by(order_topic_subscriptions_by_created_at_name())
      .render(dialect);
}

Rendered select_topics_all(SqlDialect dialect) {
  // read_named_topic takes columns by position, so the select list has to stay in the order name,
  // mode, retention_ms, created_at.
  return Select(topics::table).columns(topics_select_all()).render(dialect);
}

Rendered select_topic_by_name(SqlDialect dialect, std::string_view name) {
  return Select(topics::table)
      .columns(topics_select_all())
      .where(eq(topics::name, text(name)))
      .limit(1)
      .render(dialect);
}

}  // namespace tarvok::sql

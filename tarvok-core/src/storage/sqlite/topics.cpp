/*
 * Stores topics, subscriptions, messages and deliveries by running shared topic code and rendered
 * statements on SQLite. Work takes one of three routes: reads go through `with_topic_db` on a
 * pooled connection, single-statement writes through the writer (mostly by way of `changed`), and
 * multi-step writes through `in_topic_write_transaction`. Leasing and purging read first and open
 * the write transaction only when there may be something to write. Functions that depend on time
 * either take `now` from the caller or read the clock once.
 */
#include "storage/sqlite/topics.hpp"

#include "storage/registration_checks.hpp"
#include "storage/sql_common/topic_store.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// The row seam of the shared topic code on one SQLite connection.
struct SqliteTopicDb {
  static constexpr SqlDialect kDialect = SqlDialect::Sqlite;
  // The qualified name is needed: inside the struct a bare kIdChunk would name this member itself.
  static constexpr std::size_t kIdChunk = ::tarvok::kIdChunk;
  // Borrowed from the enclosing callback, so a SqliteTopicDb must not outlive it.
  SqliteConnection& conn;

  template <class T, class F>
  Result<std::vector<T>> rows(const sql::Rendered& statement, F&& read) {
    return sql::sqlite_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  // Gives the number of rows changed.
  Result<std::int64_t> execute(const sql::Rendered& statement) { return sql::sqlite_execute(conn, statement); }
};

constexpr SqlDialect kDialect = SqliteTopicDb::kDialect;

// Runs one statement on the writer and tells whether it touched a row. A false is a normal answer,
// such as an unsubscribe for a name that isn't there; failures travel as the error.
Result<bool> changed(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_writer(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, statement)) != 0; });
}

// Runs `body(db)` on a pooled connection.
template <class F>
auto with_topic_db(const SqliteStorage& storage, F&& body) {
  // The result has to own its data, since `db` and its hold on the connection end with the
  // callback.
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    SqliteTopicDb db{conn};
    return body(db);
  });
}

// Runs `body(db)` in one immediate transaction: the write lock is taken at BEGIN, so writers that
// read before they write are serialised instead of failing at once with "database is locked". It
// is one of this process's writes, on the write gate: a lease on a pooled connection would hold
// SQLite's lock while the gated writers (acks among them) poll for it in the busy handler.
template <class F>
auto in_topic_write_transaction(const SqliteStorage& storage, F&& body) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& c) {
    SqliteTopicDb db{c};
    return body(db);
  });
}

}  // namespace

Result<void> sqlite_declare_topic(const SqliteStorage& storage, const std::string& name, TopicMode mode,
                                  const std::optional<std::int64_t>& retention_ms) {
  // Refuses a bad mode or retention before any connection is used.
  TRY(check_topic_declaration(mode, retention_ms));
  // SQLite keeps a stored retention when a re-declaration gives none.
  TRY(changed(storage, sql::upsert_topics_keeping_retention(kDialect, name, retention_ms, now_ms())));
  return {};
}

Result<std::optional<TopicEntry>> sqlite_get_topic(const SqliteStorage& storage, const std::string& name) {
  return with_topic_db(storage, [&](SqliteTopicDb& db) { return topic_store::topic_by_name(db, name); });
}

Result<std::vector<sql::NamedTopic>> sqlite_list_declared_topics(const SqliteStorage& storage) {
  return with_topic_db(storage, [](auto& db) { return topic_store::declared_topics(db); });
}

// The changed flag is dropped, so the caller can't tell a new subscription from a re-registration.
Result<void> sqlite_register_subscription(const SqliteStorage& storage, const SubEntry& subscription) {
  TRY(changed(storage, sql::upsert_topic_subscriptions_keeping_unset(kDialect, subscription)));
  return {};
}

Result<bool> sqlite_unsubscribe(const SqliteStorage& storage, const std::string& topic,
                                const std::string& subscription_name) {
  return changed(storage, sql::delete_topic_subscriptions_by_name(kDialect, topic, subscription_name));
}

Result<bool> sqlite_set_subscription_active(const SqliteStorage& storage, const std::string& topic,
                                            const std::string& subscription_name, bool active) {
  return changed(storage, sql::update_topic_subscriptions_active(kDialect, topic, subscription_name, active));
}

// Lists inactive subscriptions too, unlike the listing by topic below.
Result<std::vector<SubEntry>> sqlite_list_subscriptions(const SqliteStorage& storage) {
  return with_topic_db(storage, [&](SqliteTopicDb& db) {
    return topic_store::subscriptions(db, sql::select_subscriptions_all(kDialect));
  });
}

Result<std::vector<SubEntry>> sqlite_list_topic_subscriptions(const SqliteStorage& storage, const std::string& topic) {
  return with_topic_db(storage, [&](SqliteTopicDb& db) {
    return topic_store::subscriptions(db, sql::select_active_subscriptions_by_topic(kDialect, topic));
  });
}

Result<std::int64_t> sqlite_reap_ephemeral_subscriptions(const SqliteStorage& storage,
                                                         std::vector<std::string> live_worker_ids) {
  return sqlite_reap_ephemeral_subscriptions_at(storage, std::move(live_worker_ids), now_ms());
}

Result<std::int64_t> sqlite_reap_ephemeral_subscriptions_at(const SqliteStorage& storage,
                                                            std::vector<std::string> live_worker_ids,
                                                            std::int64_t now) {
  // The grace period spares a subscription whose owner may not yet show up as live. With the
  // 60,000 ms grace and `now` at 1,000,000, the cut-off is 940,000, so one created at 950,000
  // stays even if its owner is missing from the list. The saturating subtraction keeps a very
  // small `now` from wrapping round to a huge cut-off.
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(
        conn, sql::delete_topic_subscriptions_orphaned(kDialect, std::move(live_worker_ids),
                                                       saturating_sub(now, kEphemeralSubscriptionGraceMs)));
  });
}

Result<TopicMessage> sqlite_append_topic_message(const SqliteStorage& storage, const std::string& topic,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 const std::optional<std::int64_t>& expires_at) {
  // Finding the topic's highest id and inserting above it must happen under one write lock;
  // otherwise two appenders could commit out of id order.
  return in_topic_write_transaction(storage, [&](SqliteTopicDb& db) {
    return topic_store::append_message(db, topic, payload, metadata, notes, expires_at);
  });
}

Result<std::vector<TopicMessage>> sqlite_read_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                             const std::string& subscription_name, std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so values below 1 are answered here and
  // never reach a query.
  if (limit < 1) return std::vector<TopicMessage>{};
  return with_topic_db(
      storage, [&](SqliteTopicDb& db) { return topic_store::read_after_cursor(db, topic, subscription_name, limit); });
}

// False when the cursor stays put, for example when an older position is acknowledged after a
// newer one.
Result<bool> sqlite_ack_topic_cursor(const SqliteStorage& storage, const std::string& topic,
                                     const std::string& subscription_name, const std::string& cursor) {
  return changed(storage, sql::update_topic_subscriptions_cursor(kDialect, topic, subscription_name, cursor));
}

Result<std::vector<TopicMessage>> sqlite_lease_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                              const std::string& subscription_name, std::int64_t limit,
                                                              std::int64_t visibility_ms, std::int64_t now) {
  if (limit < 1) return std::vector<TopicMessage>{};
  // Despite its name, `leased` says whether this is a log subscription of the topic; nothing is
  // leased yet. Asking on a pooled connection spares the write lock when the answer is no.
  const bool leased = TRY(with_topic_db(
      storage, [&](SqliteTopicDb& db) { return topic_store::is_log_subscription(db, topic, subscription_name); }));
  if (!leased) return std::vector<TopicMessage>{};
  // Choosing messages and recording their leases in one transaction keeps two consumers from
  // getting the same message. With `now` 10,000 and `visibility_ms` 30,000, a lease runs until
  // 40,000.
  return in_topic_write_transaction(storage, [&](SqliteTopicDb& db) {
    return topic_store::lease_messages(db, topic, subscription_name, limit, visibility_ms, now);
  });
}

Result<bool> sqlite_ack_message(const SqliteStorage& storage, const std::string& topic,
                                const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_acked(kDialect, topic, subscription_name, message_id));
}

// Passes no lease time: the statement ends the current lease rather than setting a new one.
Result<bool> sqlite_nack_message(const SqliteStorage& storage, const std::string& topic,
                                 const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_lease(kDialect, topic, subscription_name, message_id));
}

Result<std::vector<TopicLogStat>> sqlite_topic_log_stats(const SqliteStorage& storage) {
  // Read once before the checkout, so every topic's figures are measured against the same moment.
  const std::int64_t now = now_ms();
  return with_topic_db(storage, [&](SqliteTopicDb& db) { return topic_store::log_stats(db, now); });
}

Result<std::vector<SubscriptionBacklog>> sqlite_topic_backlog_stats(const SqliteStorage& storage) {
  return with_topic_db(storage, [](SqliteTopicDb& db) { return topic_store::backlog_stats(db); });
}

Result<std::int64_t> sqlite_purge_topic_messages(const SqliteStorage& storage, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  // Candidates are looked up outside the write transaction, so the search doesn't hold up other
  // writers; only the delete does.
  const std::vector<std::string> ids = TRY(
      with_topic_db(storage, [&](SqliteTopicDb& db) { return topic_store::purgeable_message_ids(db, now, limit); }));
  // With nothing to purge, the write lock is never taken.
  if (ids.empty()) return 0;
  // Returns the number deleted, which can be below `limit`: with a limit of 100 and 3 purgeable
  // messages, at most 3 go.
  return in_topic_write_transaction(storage, [&](SqliteTopicDb& db) { return topic_store::delete_messages(db, ids); });
}

}  // namespace tarvok

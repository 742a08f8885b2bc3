/*
 * Runs the topic, subscription and message-log operations on PostgreSQL, each on a connection
 * checked out of the storage's pool. Single-statement writes run in autocommit, while reads wrap
 * the connection in a PgTopicDb and hand it to the shared topic_store code. Append, lease and
 * purge open a transaction; append and lease first take an advisory lock in it, keyed by schema
 * and topic and, for a lease, the subscription too. Nothing is remembered here between calls, so
 * processes sharing a schema coordinate through the database alone.
 */
#include "storage/postgres/topics.hpp"

#include "storage/postgres/advisory_keys.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/registration_checks.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql_common/topic_store.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// The row seam of the shared topic code on one PostgreSQL connection. Id lists go as one array
// parameter, so they need no chunking below the purge's budget.
struct PgTopicDb {
  static constexpr SqlDialect kDialect = SqlDialect::Postgres;
  static constexpr std::size_t kIdChunk = 100000;
  // Borrowed, not owned: the checkout behind it must outlive this object, so each PgTopicDb is a
  // local inside the checkout's scope.
  PgConnection& conn;

  template <class T, class F>
  Result<std::vector<T>> rows(const sql::Rendered& statement, F&& read) {
    return sql::pg_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  Result<std::int64_t> execute(const sql::Rendered& statement) { return sql::pg_execute(conn, statement); }
};

constexpr SqlDialect kDialect = PgTopicDb::kDialect;

// Reduces the affected-row count to a yes or no: 1 row gives true, 0 rows gives false. A failed
// statement comes back as an error, so false means only that nothing matched.
Result<bool> changed(const PostgresStorage& storage, const sql::Rendered& statement) {
  return with_pg_connection(
      storage, [&](PgConnection& conn) -> Result<bool> { return TRY(sql::pg_execute(conn, statement)) != 0; });
}

// `db` ends with the inner lambda and the connection is then given back, so `body` must return
// values that own their data. No transaction is opened: if `body` sends several statements, each
// one sees its own snapshot.
template <class F>
auto with_topic_db(const PostgresStorage& storage, F&& body) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    PgTopicDb db{conn};
    return body(db);
  });
}

// Runs `body(db)` in one transaction that first takes the advisory lock `key`.
template <class F>
auto in_locked_transaction(PgConnection& conn, std::int64_t key, F&& body) {
  return pg_transaction(conn, [&](PgConnection& c) -> decltype(body(std::declval<PgTopicDb&>())) {
    // Comes before the first read of `body`. Under PostgreSQL's default READ COMMITTED, that read
    // then sees everything the previous holder of the key committed; locking after it would let a
    // choice rest on stale rows. There is no unlock call because the lock ends with the
    // transaction.
    TRY(pg_lock_for_transaction(c, key));
    PgTopicDb db{c};
    return body(db);
  });
}

}  // namespace

Result<void> pg_declare_topic(const PostgresStorage& storage, const std::string& name, TopicMode mode,
                              const std::optional<std::int64_t>& retention_ms) {
  // Checked before a connection is taken, so a refused declaration never waits on the pool.
  TRY(check_topic_declaration(mode, retention_ms));
  // Unlike SQLite, a re-declaration without retention clears the stored one.
  TRY(changed(storage, sql::upsert_topics(kDialect, name, retention_ms, now_ms())));
  // The row count is dropped: a first declaration and a repeated one both report plain success.
  return {};
}

Result<std::optional<TopicEntry>> pg_get_topic(const PostgresStorage& storage, const std::string& name) {
  return with_topic_db(storage, [&](PgTopicDb& db) { return topic_store::topic_by_name(db, name); });
}

Result<std::vector<sql::NamedTopic>> pg_list_declared_topics(const PostgresStorage& storage) {
  return with_topic_db(storage, [](auto& db) { return topic_store::declared_topics(db); });
}

Result<void> pg_register_subscription(const PostgresStorage& storage, const SubEntry& subscription) {
  TRY(changed(storage, sql::upsert_topic_subscriptions_keeping_unset(kDialect, subscription)));
  return {};
}

Result<bool> pg_unsubscribe(const PostgresStorage& storage, const std::string& topic,
                            const std::string& subscription_name) {
  return changed(storage, sql::delete_topic_subscriptions_by_name(kDialect, topic, subscription_name));
}

Result<bool> pg_set_subscription_active(const PostgresStorage& storage, const std::string& topic,
                                        const std::string& subscription_name, bool active) {
  return changed(storage, sql::update_topic_subscriptions_active(kDialect, topic, subscription_name, active));
}

Result<std::vector<SubEntry>> pg_list_subscriptions(const PostgresStorage& storage) {
  return with_topic_db(
      storage, [&](PgTopicDb& db) { return topic_store::subscriptions(db, sql::select_subscriptions_all(kDialect)); });
}

Result<std::vector<SubEntry>> pg_list_topic_subscriptions(const PostgresStorage& storage, const std::string& topic) {
  return with_topic_db(storage, [&](PgTopicDb& db) {
    return topic_store::subscriptions(db, sql::select_active_subscriptions_by_topic(kDialect, topic));
  });
}

Result<std::int64_t> pg_reap_ephemeral_subscriptions(const PostgresStorage& storage,
                                                     std::vector<std::string> live_worker_ids) {
  // With a grace of 60000 ms and a clock at 1000000 the cutoff is 940000, so a subscription made
  // at 950000 survives even if its owner is not in the list yet. The subtraction saturates instead
  // of wrapping around.
  const std::int64_t cutoff = saturating_sub(now_ms(), kEphemeralSubscriptionGraceMs);
  return with_pg_connection(storage, [&](PgConnection& conn) {
    // Moving the list out is fine only because this body runs once; a retry around it could send
    // an emptied list and reap the subscriptions of live workers.
    return sql::pg_execute(conn,
                           sql::delete_topic_subscriptions_orphaned(kDialect, std::move(live_worker_ids), cutoff));
  });
}

Result<TopicMessage> pg_append_topic_message(const PostgresStorage& storage, const std::string& topic,
                                             const Bytes& payload, const std::optional<std::string>& metadata,
                                             const std::optional<std::string>& notes,
                                             const std::optional<std::int64_t>& expires_at) {
  auto conn = TRY(checkout_connection(storage));
  // Appends to different topics do not wait for each other. Without the lock, a message with a
  // lower id could commit after one with a higher id, and a reader whose cursor had already passed
  // the higher id would never see it.
  return in_locked_transaction(*conn, topic_append_lock_key(storage.schema, topic), [&](PgTopicDb& db) {
    return topic_store::append_message(db, topic, payload, metadata, notes, expires_at);
  });
}

Result<std::vector<TopicMessage>> pg_read_topic_messages(const PostgresStorage& storage, const std::string& topic,
                                                         const std::string& subscription_name, std::int64_t limit) {
  // A zero or negative limit is answered with an empty list, not an error, and takes no
  // connection.
  if (limit < 1) return std::vector<TopicMessage>{};
  return with_topic_db(
      storage, [&](PgTopicDb& db) { return topic_store::read_after_cursor(db, topic, subscription_name, limit); });
}

Result<bool> pg_ack_topic_cursor(const PostgresStorage& storage, const std::string& topic,
                                 const std::string& subscription_name, const std::string& cursor) {
  return changed(storage, sql::update_topic_subscriptions_cursor(kDialect, topic, subscription_name, cursor));
}

Result<std::vector<TopicMessage>> pg_lease_topic_messages(const PostgresStorage& storage, const std::string& topic,
                                                          const std::string& subscription_name, std::int64_t limit,
                                                          std::int64_t visibility_ms, std::int64_t now) {
  if (limit < 1) return std::vector<TopicMessage>{};
  auto conn = TRY(checkout_connection(storage));
  // This check runs in autocommit before the lock, so a subscription of another kind costs neither
  // a lock wait nor a transaction. It shares the connection with the transaction below, since
  // checking out a second one while holding the first could stall a pool of size one.
  PgTopicDb outside{*conn};
  if (!TRY(topic_store::is_log_subscription(outside, topic, subscription_name))) return std::vector<TopicMessage>{};
  // The lock keeps a second leaser of the subscription from selecting the same candidates; the
  // guarded upsert still refuses a message acked meanwhile.
  return in_locked_transaction(
      *conn, topic_lease_lock_key(storage.schema, topic, subscription_name), [&](PgTopicDb& db) {
        // `now` was fixed by the caller, so time spent waiting for the lock counts against the
        // window: with now 1000 and visibility_ms 30000 the lease ends at 31000, however late it
        // was granted.
        return topic_store::lease_messages(db, topic, subscription_name, limit, visibility_ms, now);
      });
}

Result<bool> pg_ack_message(const PostgresStorage& storage, const std::string& topic,
                            const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_acked(kDialect, topic, subscription_name, message_id));
}

Result<bool> pg_nack_message(const PostgresStorage& storage, const std::string& topic,
                             const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_lease(kDialect, topic, subscription_name, message_id));
}

Result<std::vector<TopicLogStat>> pg_topic_log_stats(const PostgresStorage& storage) {
  // Read once, so the statistics of all topics refer to the same instant.
  const std::int64_t now = now_ms();
  return with_topic_db(storage, [&](PgTopicDb& db) { return topic_store::log_stats(db, now); });
}

Result<std::vector<SubscriptionBacklog>> pg_topic_backlog_stats(const PostgresStorage& storage) {
  return with_topic_db(storage, [](PgTopicDb& db) { return topic_store::backlog_stats(db); });
}

Result<std::int64_t> pg_purge_topic_messages(const PostgresStorage& storage, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  auto conn = TRY(checkout_connection(storage));
  PgTopicDb reads{*conn};
  // Candidates are picked outside the transaction, which keeps the deleting transaction short and
  // avoids opening one when there is nothing to purge.
  const std::vector<std::string> ids = TRY(topic_store::purgeable_message_ids(reads, now, limit));
  if (ids.empty()) return 0;
  // Messages and their deliveries go in one transaction, so a failure halfway leaves both in
  // place.
  return pg_transaction(*conn, [&](PgConnection& c) {
    PgTopicDb db{c};
    return topic_store::delete_messages(db, ids);
  });
}

}  // namespace tarvok

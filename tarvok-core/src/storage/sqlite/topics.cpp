#include "storage/sqlite/topics.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "storage/registration_checks.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/topics_kept_values.hpp"
#include "storage/sql_common/topic_message_ids.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
constexpr std::int64_t kEphemeralGraceMs = 60000;
using sql::SqliteRowReader;

Result<bool> changed(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_connection(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, statement)) != 0; });
}

Result<std::vector<TopicMessage>> query_messages(SqliteConnection& conn, const sql::Rendered& statement) {
  return sql::sqlite_query_rows<TopicMessage>(conn, statement,
                                              [](SqliteRowReader& r) { return sql::read_topic_message(r); });
}

Result<std::vector<SubEntry>> query_subscriptions(SqliteConnection& conn, const sql::Rendered& statement) {
  return sql::sqlite_query_rows<SubEntry>(conn, statement, [](SqliteRowReader& r) { return sql::read_sub_entry(r); });
}

Result<bool> is_log_subscription(SqliteConnection& conn, const std::string& topic,
                                 const std::string& subscription_name) {
  auto row =
      TRY(sqlite_query_one<std::string>(conn, sql::select_subscription_name_exists(kDialect, topic, subscription_name),
                                        [](SqliteRowReader& r) { return r.text(); }));
  return row.has_value();
}

// The rows `read` gives a value for; rows it skips (nullopt) are left out.
template <class T, class F>
Result<std::vector<T>> present_rows(SqliteConnection& conn, const sql::Rendered& statement, F&& read) {
  auto rows = TRY(sql::sqlite_query_rows<std::optional<T>>(conn, statement, std::forward<F>(read)));
  std::vector<T> out;
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

Result<void> sqlite_declare_topic(const SqliteStorage& storage, const std::string& name, TopicMode mode,
                                  const std::optional<std::int64_t>& retention_ms) {
  TRY(check_topic_declaration(mode, retention_ms));
  TRY(changed(storage, sql::upsert_topics_keeping_retention(kDialect, name, retention_ms, now_ms())));
  return {};
}

Result<std::optional<TopicEntry>> sqlite_get_topic(const SqliteStorage& storage, const std::string& name) {
  auto topic = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sqlite_query_one<sql::NamedTopic>(conn, sql::select_topic_by_name(kDialect, name),
                                             [](SqliteRowReader& r) { return sql::read_named_topic(r); });
  }));
  if (!topic) return std::optional<TopicEntry>();
  return std::optional<TopicEntry>(std::move(topic->entry));
}

Result<std::vector<sql::NamedTopic>> sqlite_list_declared_topics(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<sql::NamedTopic>(conn, sql::select_topics_all(kDialect),
                                                   [](SqliteRowReader& r) { return sql::read_named_topic(r); });
  });
}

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

Result<std::vector<SubEntry>> sqlite_list_subscriptions(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return query_subscriptions(conn, sql::select_subscriptions_all(kDialect));
  });
}

Result<std::vector<SubEntry>> sqlite_list_topic_subscriptions(const SqliteStorage& storage, const std::string& topic) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return query_subscriptions(conn, sql::select_active_subscriptions_by_topic(kDialect, topic));
  });
}

Result<std::int64_t> sqlite_reap_ephemeral_subscriptions(const SqliteStorage& storage,
                                                         std::vector<std::string> live_worker_ids) {
  return sqlite_reap_ephemeral_subscriptions_at(storage, std::move(live_worker_ids), now_ms());
}

Result<std::int64_t> sqlite_reap_ephemeral_subscriptions_at(const SqliteStorage& storage,
                                                            std::vector<std::string> live_worker_ids,
                                                            std::int64_t now) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(conn, sql::delete_topic_subscriptions_orphaned(kDialect, std::move(live_worker_ids),
                                                                              saturating_sub(now, kEphemeralGraceMs)));
  });
}

Result<TopicMessage> sqlite_append_topic_message(const SqliteStorage& storage, const std::string& topic,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 const std::optional<std::int64_t>& expires_at) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<TopicMessage> {
    auto largest = TRY(sqlite_query_one<std::optional<std::string>>(
        conn, sql::select_topic_max_message_id(kDialect, topic), [](SqliteRowReader& r) { return r.opt_text(); }));
    TopicMessage message;
    message.id = next_topic_message_id(new_uuid_v7(), largest ? *largest : std::nullopt);
    message.topic = topic;
    message.payload = payload;
    message.metadata = metadata;
    message.notes = notes;
    message.created_at = now_ms();
    message.expires_at = expires_at;
    TRY(sql::sqlite_execute(conn, sql::insert_topic_messages(kDialect, message)));
    return message;
  });
}

Result<std::vector<TopicMessage>> sqlite_read_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                             const std::string& subscription_name, std::int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>{};
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::vector<TopicMessage>> {
    auto cursor = TRY(sqlite_query_one<std::optional<std::string>>(
        conn, sql::select_subscription_cursor(kDialect, topic, subscription_name),
        [](SqliteRowReader& r) { return r.opt_text(); }));
    if (!cursor) return std::vector<TopicMessage>{};
    return query_messages(conn, sql::select_messages_after_cursor(kDialect, topic, *cursor, limit));
  });
}

Result<bool> sqlite_ack_topic_cursor(const SqliteStorage& storage, const std::string& topic,
                                     const std::string& subscription_name, const std::string& cursor) {
  return changed(storage, sql::update_topic_subscriptions_cursor(kDialect, topic, subscription_name, cursor));
}

Result<std::vector<TopicMessage>> sqlite_lease_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                              const std::string& subscription_name, std::int64_t limit,
                                                              std::int64_t visibility_ms, std::int64_t now) {
  if (limit < 1) return std::vector<TopicMessage>{};
  auto conn = TRY(storage.pool->get());
  if (!TRY(is_log_subscription(*conn, topic, subscription_name))) return std::vector<TopicMessage>{};
  // Immediate: the lease reads and then writes, and a deferred transaction that does so fails at
  // once with "database is locked" when another writer got in first, whatever the busy time-out.
  return sqlite_transaction(
      *conn, SqliteTxKind::Immediate, [&](SqliteConnection& c) -> Result<std::vector<TopicMessage>> {
        auto leased =
            TRY(query_messages(c, sql::select_leasable_messages(kDialect, topic, subscription_name, now, limit)));
        const std::int64_t until = saturating_add(now, visibility_ms);
        for (const TopicMessage& message : leased) {
          TRY(sql::sqlite_execute(
              c, sql::upsert_topic_deliveries(kDialect, topic, subscription_name, message.id, until, now)));
        }
        return leased;
      });
}

Result<bool> sqlite_ack_message(const SqliteStorage& storage, const std::string& topic,
                                const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_acked(kDialect, topic, subscription_name, message_id));
}

Result<bool> sqlite_nack_message(const SqliteStorage& storage, const std::string& topic,
                                 const std::string& subscription_name, const std::string& message_id) {
  return changed(storage, sql::update_topic_deliveries_lease(kDialect, topic, subscription_name, message_id));
}

Result<std::vector<TopicLogStat>> sqlite_topic_log_stats(const SqliteStorage& storage) {
  const std::int64_t now = now_ms();
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::vector<TopicLogStat>> {
    auto subscriptions = TRY(sql::sqlite_query_rows<sql::SubscriptionCursorRow>(
        conn, sql::select_subscription_cursors_by_mode(kDialect),
        [](SqliteRowReader& r) { return sql::read_subscription_cursor_row(r); }));
    std::vector<TopicLogStat> out;
    for (auto& s : subscriptions) {
      auto counted = TRY(sqlite_query_one<sql::MessageCountOldestRow>(
          conn, sql::count_messages_after_cursor(kDialect, s.topic, s.cursor),
          [](SqliteRowReader& r) { return sql::read_message_count_oldest_row(r); }));
      TopicLogStat stat{std::move(s.topic), std::move(s.subscription_name), std::move(s.cursor), 0, std::nullopt};
      if (counted) {
        stat.lag = counted->count;
        if (counted->count > 0 && counted->oldest_created_at) {
          stat.oldest_unacked_age_ms = std::max<std::int64_t>(saturating_sub(now, *counted->oldest_created_at), 0);
        }
      }
      out.push_back(std::move(stat));
    }
    return out;
  });
}

Result<std::vector<SubscriptionBacklog>> sqlite_topic_backlog_stats(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::vector<SubscriptionBacklog>> {
    auto subscriptions = TRY(query_subscriptions(conn, sql::select_subscriptions_all(kDialect)));
    auto status_counts = TRY(
        present_rows<SubscriptionStatusCountRow>(conn, sql::select_topic_job_counts_by_subscription_status(kDialect),
                                                 [](SqliteRowReader& r) { return read_backlog_status_count_row(r); }));
    auto oldest =
        TRY(present_rows<SubscriptionOldestRow>(conn, sql::select_topic_job_oldest_by_subscription(kDialect),
                                                [](SqliteRowReader& r) { return read_backlog_oldest_row(r); }));
    auto dead = TRY(present_rows<SubscriptionCountRow>(conn, sql::select_dead_letter_counts_by_subscription(kDialect),
                                                       [](SqliteRowReader& r) { return read_backlog_count_row(r); }));
    return merge_topic_backlog_rows(subscriptions, status_counts, oldest, dead);
  });
}

Result<std::int64_t> sqlite_purge_topic_messages(const SqliteStorage& storage, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::int64_t> {
    auto room = [&](const std::vector<std::string>& ids) { return limit - static_cast<std::int64_t>(ids.size()); };
    auto append = [](std::vector<std::string>& ids, std::vector<std::string> more) {
      std::move(more.begin(), more.end(), std::back_inserter(ids));
    };

    // The horizon of a topic is the smallest cursor of its log subscriptions; one without a cursor
    // means nothing is consumed by all of them yet.
    auto cursor_rows = TRY(
        sql::sqlite_query_rows<sql::TopicCursorRow>(conn, sql::select_topic_cursors_by_mode(kDialect),
                                                    [](SqliteRowReader& r) { return sql::read_topic_cursor_row(r); }));
    std::map<std::string, std::optional<std::string>> horizons;
    for (auto& row : cursor_rows) {
      auto [it, inserted] = horizons.try_emplace(row.topic, row.cursor);
      if (inserted) continue;
      if (!row.cursor || !it->second) {
        it->second.reset();
      } else if (*row.cursor < *it->second) {
        it->second = std::move(row.cursor);
      }
    }

    std::vector<std::string> ids = TRY(sqlite_query_texts(conn, sql::select_message_ids_expired(kDialect, now, limit)));
    for (const auto& [topic, horizon] : horizons) {
      if (room(ids) <= 0) break;
      if (!horizon) continue;
      append(ids, TRY(sqlite_query_texts(conn, sql::select_message_ids_upto(kDialect, topic, *horizon, room(ids)))));
    }

    if (room(ids) > 0) {
      auto leasing_rows = TRY(sql::sqlite_query_rows<sql::SubscriptionKeyRow>(
          conn, sql::select_delivery_subscriptions(kDialect),
          [](SqliteRowReader& r) { return sql::read_subscription_key_row(r); }));
      auto log_rows = TRY(sql::sqlite_query_rows<sql::SubscriptionKeyRow>(
          conn, sql::select_subscriptions_by_mode(kDialect),
          [](SqliteRowReader& r) { return sql::read_subscription_key_row(r); }));
      std::map<std::string, std::set<std::string>> leasing;
      std::map<std::string, std::set<std::string>> log_subscriptions;
      for (auto& row : leasing_rows) leasing[row.topic].insert(std::move(row.subscription_name));
      for (auto& row : log_rows) log_subscriptions[row.topic].insert(std::move(row.subscription_name));
      for (const auto& [topic, leased_by] : leasing) {
        if (room(ids) <= 0) break;
        if (auto logs = log_subscriptions.find(topic); logs != log_subscriptions.end()) {
          const bool all_lease = std::all_of(logs->second.begin(), logs->second.end(),
                                             [&](const std::string& name) { return leased_by.contains(name); });
          if (!all_lease) continue;
        }
        const auto required = static_cast<std::int64_t>(leased_by.size());
        auto candidates = TRY(sqlite_query_texts(conn, sql::select_message_ids_by_topic(kDialect, topic, room(ids))));
        if (candidates.empty()) continue;
        for (auto& chunk : chunk_ids(candidates)) {
          auto counts = TRY(sql::sqlite_query_rows<sql::MessageCountRow>(
              conn, sql::select_delivery_counts_by_message(kDialect, topic, std::move(chunk)),
              [](SqliteRowReader& r) { return sql::read_message_count_row(r); }));
          for (auto& c : counts) {
            if (c.count == required) ids.push_back(std::move(c.message_id));
          }
        }
      }
    }

    if (ids.empty()) return 0;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A message and its delivery rows go together or not at all.
    return sqlite_transaction(conn, SqliteTxKind::Immediate, [&](SqliteConnection& tx) -> Result<std::int64_t> {
      std::int64_t removed = 0;
      for (const auto& chunk : chunk_ids(ids)) {
        removed += TRY(sql::sqlite_execute(tx, sql::delete_topic_messages_by_ids(kDialect, chunk)));
        TRY(sql::sqlite_execute(tx, sql::delete_topic_deliveries_by_messages(kDialect, chunk)));
      }
      return removed;
    });
  });
}

}  // namespace tarvok

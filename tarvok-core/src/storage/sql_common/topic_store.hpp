#pragma once
// Pub/sub topics on both SQL backends, written once over a backend's side (sql_common/sql_side.hpp):
// declared (log) topics, subscriptions, the message log with its cursor readers and leasing
// consumers, statistics and the purge of expired and consumed messages. The connection-level
// functions take a backend type D (a SqlDb, or a side that is one) and run on a connection the
// caller holds; those marked "inside the write transaction" are called within one, holding
// whatever keeps the topic's other writers out. What serialises them stays the backend's: the
// side's lock_topic_append and lock_topic_lease (PostgreSQL's advisory locks; nothing on SQLite,
// whose write lock taken at BEGIN already keeps every other writer out), and D::kTopicIdChunk, the
// most message ids one statement binds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/topic.hpp"
#include "storage/admin_records.hpp"
#include "storage/registration_checks.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/sql/statements/topics_kept_values.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "storage/sql_common/topic_message_ids.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

// How long an owned subscription outlives a missing owner before the reaper deletes it.
inline constexpr std::int64_t kEphemeralSubscriptionGraceMs = 60000;

namespace topic_store {

template <class D>
Result<std::vector<TopicMessage>> messages(typename D::Connection& conn, const sql::Rendered& statement) {
  return D::template rows<TopicMessage>(conn, statement, [](auto& r) { return sql::read_topic_message(r); });
}

template <class D>
Result<std::vector<SubEntry>> subscriptions(typename D::Connection& conn, const sql::Rendered& statement) {
  return D::template rows<SubEntry>(conn, statement, [](auto& r) { return sql::read_sub_entry(r); });
}

// The rows `read` gives a value for; rows it skips (nullopt) are left out.
template <class T, class D, class F>
Result<std::vector<T>> present_rows(typename D::Connection& conn, const sql::Rendered& statement, F&& read) {
  auto rows = TRY(D::template rows<std::optional<T>>(conn, statement, std::forward<F>(read)));
  std::vector<T> out;
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

template <class D>
Result<std::optional<TopicEntry>> topic_by_name(typename D::Connection& conn, const std::string& name) {
  auto topic = TRY(D::template one<sql::NamedTopic>(conn, sql::select_topic_by_name(D::kDialect, name),
                                                    [](auto& r) { return sql::read_named_topic(r); }));
  if (!topic) return std::optional<TopicEntry>();
  return std::optional<TopicEntry>(std::move(topic->entry));
}

template <class D>
Result<std::vector<sql::NamedTopic>> declared_topics(typename D::Connection& conn) {
  return D::template rows<sql::NamedTopic>(conn, sql::select_topics_all(D::kDialect),
                                           [](auto& r) { return sql::read_named_topic(r); });
}

template <class D>
Result<bool> is_log_subscription(typename D::Connection& conn, const std::string& topic,
                                 const std::string& subscription_name) {
  auto rows = TRY(D::texts(conn, sql::select_subscription_name_exists(D::kDialect, topic, subscription_name)));
  return !rows.empty();
}

// Inside the write transaction, after whatever keeps other appenders of the topic out: the id is
// drawn above the topic's largest, so ids follow commit order and a cursor never passes a message
// committed later below it.
template <class D>
Result<TopicMessage> append_message(typename D::Connection& conn, const std::string& topic, const Bytes& payload,
                                    const std::optional<std::string>& metadata, const std::optional<std::string>& notes,
                                    const std::optional<std::int64_t>& expires_at) {
  auto largest = TRY(D::template one<std::optional<std::string>>(
      conn, sql::select_topic_max_message_id(D::kDialect, topic), [](auto& r) { return r.opt_text(); }));
  TopicMessage message;
  message.id = next_topic_message_id(new_uuid_v7(), largest ? *largest : std::nullopt);
  message.topic = topic;
  message.payload = payload;
  message.metadata = metadata;
  message.notes = notes;
  message.created_at = now_ms();
  message.expires_at = expires_at;
  TRY(D::execute(conn, sql::insert_topic_messages(D::kDialect, message)));
  return message;
}

// The messages after the log subscription's cursor, oldest first; empty when there is no such log
// subscription. The caller has refused a limit below 1.
template <class D>
Result<std::vector<TopicMessage>> read_after_cursor(typename D::Connection& conn, const std::string& topic,
                                                    const std::string& subscription_name, std::int64_t limit) {
  auto cursor = TRY(D::template one<std::optional<std::string>>(
      conn, sql::select_subscription_cursor(D::kDialect, topic, subscription_name),
      [](auto& r) { return r.opt_text(); }));
  if (!cursor) return std::vector<TopicMessage>{};
  return messages<D>(conn, sql::select_messages_after_cursor(D::kDialect, topic, *cursor, limit));
}

// Inside the write transaction. Hands out only the messages whose delivery upsert took the lease:
// a message acked or leased by a concurrent writer since the select is left out, so a lease is
// exclusive for its visibility window and never undoes an ack.
template <class D>
Result<std::vector<TopicMessage>> lease_messages(typename D::Connection& conn, const std::string& topic,
                                                 const std::string& subscription_name, std::int64_t limit,
                                                 std::int64_t visibility_ms, std::int64_t now) {
  auto candidates =
      TRY(messages<D>(conn, sql::select_leasable_messages(D::kDialect, topic, subscription_name, now, limit)));
  const std::int64_t until = saturating_add(now, visibility_ms);
  std::vector<TopicMessage> leased;
  for (TopicMessage& message : candidates) {
    auto taken = TRY(
        D::texts(conn, sql::upsert_topic_deliveries(D::kDialect, topic, subscription_name, message.id, until, now)));
    if (!taken.empty()) leased.push_back(std::move(message));
  }
  return leased;
}

// Per log subscription: the messages after its cursor and the age of the oldest of them.
template <class D>
Result<std::vector<TopicLogStat>> log_stats(typename D::Connection& conn, std::int64_t now) {
  auto subscriptions =
      TRY(D::template rows<sql::SubscriptionCursorRow>(conn, sql::select_subscription_cursors_by_mode(D::kDialect),
                                                       [](auto& r) { return sql::read_subscription_cursor_row(r); }));
  std::vector<TopicLogStat> out;
  for (auto& s : subscriptions) {
    auto counted = TRY(D::template one<sql::MessageCountOldestRow>(
        conn, sql::count_messages_after_cursor(D::kDialect, s.topic, s.cursor),
        [](auto& r) { return sql::read_message_count_oldest_row(r); }));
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
}

template <class D>
Result<std::vector<SubscriptionBacklog>> backlog_stats(typename D::Connection& conn) {
  auto all = TRY(subscriptions<D>(conn, sql::select_subscriptions_all(D::kDialect)));
  auto status_counts = TRY((present_rows<SubscriptionStatusCountRow, D>(
      conn, sql::select_topic_job_counts_by_subscription_status(D::kDialect),
      [](auto& r) { return read_backlog_status_count_row(r); })));
  auto oldest =
      TRY((present_rows<SubscriptionOldestRow, D>(conn, sql::select_topic_job_oldest_by_subscription(D::kDialect),
                                                  [](auto& r) { return read_backlog_oldest_row(r); })));
  auto dead =
      TRY((present_rows<SubscriptionCountRow, D>(conn, sql::select_dead_letter_counts_by_subscription(D::kDialect),
                                                 [](auto& r) { return read_backlog_count_row(r); })));
  return merge_topic_backlog_rows(all, status_counts, oldest, dead);
}

// The ids of at most `limit` messages the purge may delete, sorted and distinct: expired ones,
// then those at or below the smallest cursor of their topic's log subscriptions (none while one
// of them has no cursor), then, on topics whose log subscriptions all lease, those every leasing
// subscription acked. A topic mixing cursor readers and leasing readers loses messages only by
// expiry. The caller has refused a limit below 1.
template <class D>
Result<std::vector<std::string>> purgeable_message_ids(typename D::Connection& conn, std::int64_t now,
                                                       std::int64_t limit) {
  constexpr SqlDialect d = D::kDialect;
  std::vector<std::string> ids;
  auto room = [&] { return limit - static_cast<std::int64_t>(ids.size()); };
  auto append = [&](std::vector<std::string> more) { std::move(more.begin(), more.end(), std::back_inserter(ids)); };

  auto cursor_rows = TRY(D::template rows<sql::TopicCursorRow>(conn, sql::select_topic_cursors_by_mode(d),
                                                               [](auto& r) { return sql::read_topic_cursor_row(r); }));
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

  append(TRY(D::texts(conn, sql::select_message_ids_expired(d, now, limit))));
  for (const auto& [topic, horizon] : horizons) {
    if (room() <= 0) break;
    if (horizon) append(TRY(D::texts(conn, sql::select_message_ids_upto(d, topic, *horizon, room()))));
  }

  if (room() > 0) {
    auto leasing_rows = TRY(D::template rows<sql::SubscriptionKeyRow>(
        conn, sql::select_delivery_subscriptions(d), [](auto& r) { return sql::read_subscription_key_row(r); }));
    auto log_rows = TRY(D::template rows<sql::SubscriptionKeyRow>(
        conn, sql::select_subscriptions_by_mode(d), [](auto& r) { return sql::read_subscription_key_row(r); }));
    std::map<std::string, std::set<std::string>> leasing;
    std::map<std::string, std::set<std::string>> log_subscriptions;
    for (auto& row : leasing_rows) leasing[row.topic].insert(std::move(row.subscription_name));
    for (auto& row : log_rows) log_subscriptions[row.topic].insert(std::move(row.subscription_name));
    for (const auto& [topic, leased_by] : leasing) {
      if (room() <= 0) break;
      if (auto logs = log_subscriptions.find(topic); logs != log_subscriptions.end()) {
        const bool all_lease = std::all_of(logs->second.begin(), logs->second.end(),
                                           [&](const std::string& name) { return leased_by.contains(name); });
        if (!all_lease) continue;
      }
      const auto required = static_cast<std::int64_t>(leased_by.size());
      auto candidates = TRY(D::texts(conn, sql::select_message_ids_by_topic(d, topic, room())));
      for (auto& chunk : chunk_ids(candidates, D::kTopicIdChunk)) {
        auto counts = TRY(D::template rows<sql::MessageCountRow>(
            conn, sql::select_delivery_counts_by_message(d, topic, std::move(chunk)),
            [](auto& r) { return sql::read_message_count_row(r); }));
        for (auto& c : counts) {
          if (c.count == required) ids.push_back(std::move(c.message_id));
        }
      }
    }
  }

  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Inside the write transaction, so a message and its delivery rows go together or not at all: the
// messages deleted.
template <class D>
Result<std::int64_t> delete_messages(typename D::Connection& conn, const std::vector<std::string>& ids) {
  std::int64_t removed = 0;
  for (const auto& chunk : chunk_ids(ids, D::kTopicIdChunk)) {
    removed += TRY(D::execute(conn, sql::delete_topic_messages_by_ids(D::kDialect, chunk)));
    TRY(D::execute(conn, sql::delete_topic_deliveries_by_messages(D::kDialect, chunk)));
  }
  return removed;
}

// ---- the operations, over a backend's side ----

// The write `statement` in autocommit, queued with the process's other writers: whether it changed
// a row.
template <SqlSide S>
Result<bool> changed(const S& side, const sql::Rendered& statement) {
  return side.write_alone(
      [&](typename S::Connection& conn) -> Result<bool> { return TRY(S::execute(conn, statement)) != 0; });
}

// Only log topics are declarable; retention_ms must not be negative (both Config errors, before
// the database is touched). A re-declaration keeps created_at; what it does to a stored retention
// when it gives none is the backend's (S::declare_topic_statement).
template <SqlSide S>
Result<void> declare_topic(const S& side, const std::string& name, TopicMode mode,
                           const std::optional<std::int64_t>& retention_ms) {
  TRY(check_topic_declaration(mode, retention_ms));
  TRY(changed(side, S::declare_topic_statement(name, retention_ms, now_ms())));
  return {};
}

template <SqlSide S>
Result<std::optional<TopicEntry>> get_topic(const S& side, const std::string& name) {
  return side.read([&](typename S::Connection& conn) { return topic_by_name<S>(conn, name); });
}

template <SqlSide S>
Result<std::vector<sql::NamedTopic>> list_declared_topics(const S& side) {
  return side.read([](typename S::Connection& conn) { return declared_topics<S>(conn); });
}

// Writes a subscription (active); a re-registration keeps active, created_at, cursor and the stored
// optional values the caller leaves out.
template <SqlSide S>
Result<void> register_subscription(const S& side, const SubEntry& subscription) {
  TRY(changed(side, sql::upsert_topic_subscriptions_keeping_unset(S::kDialect, subscription)));
  return {};
}

template <SqlSide S>
Result<bool> unsubscribe(const S& side, const std::string& topic, const std::string& subscription_name) {
  return changed(side, sql::delete_topic_subscriptions_by_name(S::kDialect, topic, subscription_name));
}

template <SqlSide S>
Result<bool> set_subscription_active(const S& side, const std::string& topic, const std::string& subscription_name,
                                     bool active) {
  return changed(side, sql::update_topic_subscriptions_active(S::kDialect, topic, subscription_name, active));
}

template <SqlSide S>
Result<std::vector<SubEntry>> list_subscriptions(const S& side) {
  return side.read(
      [](typename S::Connection& conn) { return subscriptions<S>(conn, sql::select_subscriptions_all(S::kDialect)); });
}

// The topic's active subscriptions, oldest first, then by name.
template <SqlSide S>
Result<std::vector<SubEntry>> list_topic_subscriptions(const S& side, const std::string& topic) {
  return side.read([&](typename S::Connection& conn) {
    return subscriptions<S>(conn, sql::select_active_subscriptions_by_topic(S::kDialect, topic));
  });
}

// Deletes owned subscriptions older than kEphemeralSubscriptionGraceMs whose owner is not among
// `live_worker_ids`; the subscriptions deleted.
template <SqlSide S>
Result<std::int64_t> reap_ephemeral_subscriptions(const S& side, std::vector<std::string> live_worker_ids) {
  const std::int64_t cutoff = saturating_sub(now_ms(), kEphemeralSubscriptionGraceMs);
  return side.write_alone([&](typename S::Connection& conn) {
    return S::execute(conn, sql::delete_topic_subscriptions_orphaned(S::kDialect, std::move(live_worker_ids), cutoff));
  });
}

// Appends a message to the topic's log in one write transaction that keeps the topic's other
// appenders out, its id drawn above every id the topic holds: ids are in commit order, so a cursor
// reader never passes an unread message.
template <SqlSide S>
Result<TopicMessage> append_topic_message(const S& side, const std::string& topic, const Bytes& payload,
                                          const std::optional<std::string>& metadata,
                                          const std::optional<std::string>& notes,
                                          const std::optional<std::int64_t>& expires_at) {
  return side.write([&](typename S::Connection& conn) -> Result<TopicMessage> {
    TRY(side.lock_topic_append(conn, topic));
    return append_message<S>(conn, topic, payload, metadata, notes, expires_at);
  });
}

// The messages after the log subscription's cursor, oldest first; empty for a limit below 1 or a
// subscription that is not a log subscription of the topic.
template <SqlSide S>
Result<std::vector<TopicMessage>> read_topic_messages(const S& side, const std::string& topic,
                                                      const std::string& subscription_name, std::int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>{};
  return side.read(
      [&](typename S::Connection& conn) { return read_after_cursor<S>(conn, topic, subscription_name, limit); });
}

// Moves the log subscription's cursor forward only; true when it moved.
template <SqlSide S>
Result<bool> ack_topic_cursor(const S& side, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor) {
  return changed(side, sql::update_topic_subscriptions_cursor(S::kDialect, topic, subscription_name, cursor));
}

// Leases up to `limit` messages never leased by the subscription or whose lease ran out
// unacknowledged, oldest first, until now + visibility_ms; none for a limit below 1 or a
// subscription that is not a log subscription of the topic. A message is handed to one leaser per
// visibility window, and a lease never undoes an ack that committed before it.
template <SqlSide S>
Result<std::vector<TopicMessage>> lease_topic_messages(const S& side, const std::string& topic,
                                                       const std::string& subscription_name, std::int64_t limit,
                                                       std::int64_t visibility_ms, std::int64_t now) {
  if (limit < 1) return std::vector<TopicMessage>{};
  return side.read_then_write(
      [&](typename S::Connection& conn) { return is_log_subscription<S>(conn, topic, subscription_name); },
      [&](typename S::Connection& conn) -> Result<std::vector<TopicMessage>> {
        TRY(side.lock_topic_lease(conn, topic, subscription_name));
        return lease_messages<S>(conn, topic, subscription_name, limit, visibility_ms, now);
      });
}

template <SqlSide S>
Result<bool> ack_message(const S& side, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  return changed(side, sql::update_topic_deliveries_acked(S::kDialect, topic, subscription_name, message_id));
}

// Makes an unacknowledged delivery leasable at once (attempts unchanged).
template <SqlSide S>
Result<bool> nack_message(const S& side, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  return changed(side, sql::update_topic_deliveries_lease(S::kDialect, topic, subscription_name, message_id));
}

template <SqlSide S>
Result<std::vector<TopicLogStat>> topic_log_stats(const S& side) {
  const std::int64_t now = now_ms();
  return side.read([&](typename S::Connection& conn) { return log_stats<S>(conn, now); });
}

template <SqlSide S>
Result<std::vector<SubscriptionBacklog>> topic_backlog_stats(const S& side) {
  return side.read([](typename S::Connection& conn) { return backlog_stats<S>(conn); });
}

// Deletes at most `limit` messages that expired or that every log subscription of their topic
// consumed (by cursor, or by acknowledged leases), with their deliveries in the same transaction;
// the messages deleted.
template <SqlSide S>
Result<std::int64_t> purge_topic_messages(const S& side, std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  std::vector<std::string> ids;
  return side.read_then_write(
      [&](typename S::Connection& conn) -> Result<bool> {
        ids = TRY(purgeable_message_ids<S>(conn, now, limit));
        return !ids.empty();
      },
      [&](typename S::Connection& conn) { return delete_messages<S>(conn, ids); });
}

}  // namespace topic_store
}  // namespace tarvok

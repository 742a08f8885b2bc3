#pragma once
// The topic operations both SQL backends run alike, written once over a backend's row seam `Db`.
// Transactions and what serialises them stay the backend's: the functions marked "inside the
// write transaction" are called by the backend within one, holding whatever lock it needs.
//
// A `Db` wraps one checked-out connection and offers
//   template <class T, class F> Result<std::vector<T>> rows(const sql::Rendered&, F&& read);
//       every row, each read with `read(reader)` on the engine's positional row reader;
//   Result<std::int64_t> execute(const sql::Rendered&);   the rows changed;
//   static constexpr SqlDialect kDialect;                  the dialect its statements render for;
//   static constexpr std::size_t kIdChunk;                 the most ids one statement binds.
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
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/sql/statements/topics_kept_values.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/topic_message_ids.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

// How long an owned subscription outlives a missing owner before the reaper deletes it.
inline constexpr std::int64_t kEphemeralSubscriptionGraceMs = 60000;

namespace topic_store {

template <class T, class Db, class F>
Result<std::optional<T>> first_row(Db& db, const sql::Rendered& statement, F&& read) {
  auto rows = TRY(db.template rows<T>(statement, std::forward<F>(read)));
  if (rows.empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows.front()));
}

template <class Db>
Result<std::vector<std::string>> texts(Db& db, const sql::Rendered& statement) {
  return db.template rows<std::string>(statement, [](auto& r) { return r.text(); });
}

template <class Db>
Result<std::vector<TopicMessage>> messages(Db& db, const sql::Rendered& statement) {
  return db.template rows<TopicMessage>(statement, [](auto& r) { return sql::read_topic_message(r); });
}

template <class Db>
Result<std::vector<SubEntry>> subscriptions(Db& db, const sql::Rendered& statement) {
  return db.template rows<SubEntry>(statement, [](auto& r) { return sql::read_sub_entry(r); });
}

// The rows `read` gives a value for; rows it skips (nullopt) are left out.
template <class T, class Db, class F>
Result<std::vector<T>> present_rows(Db& db, const sql::Rendered& statement, F&& read) {
  auto rows = TRY(db.template rows<std::optional<T>>(statement, std::forward<F>(read)));
  std::vector<T> out;
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

template <class Db>
Result<std::optional<TopicEntry>> topic_by_name(Db& db, const std::string& name) {
  auto topic = TRY(first_row<sql::NamedTopic>(db, sql::select_topic_by_name(Db::kDialect, name),
                                              [](auto& r) { return sql::read_named_topic(r); }));
  if (!topic) return std::optional<TopicEntry>();
  return std::optional<TopicEntry>(std::move(topic->entry));
}

template <class Db>
Result<std::vector<sql::NamedTopic>> declared_topics(Db& db) {
  return db.template rows<sql::NamedTopic>(sql::select_topics_all(Db::kDialect),
                                           [](auto& r) { return sql::read_named_topic(r); });
}

template <class Db>
Result<bool> is_log_subscription(Db& db, const std::string& topic, const std::string& subscription_name) {
  auto rows = TRY(texts(db, sql::select_subscription_name_exists(Db::kDialect, topic, subscription_name)));
  return !rows.empty();
}

// Inside the write transaction, after whatever keeps other appenders of the topic out: the id is
// drawn above the topic's largest, so ids follow commit order and a cursor never passes a message
// committed later below it.
template <class Db>
Result<TopicMessage> append_message(Db& db, const std::string& topic, const Bytes& payload,
                                    const std::optional<std::string>& metadata, const std::optional<std::string>& notes,
                                    const std::optional<std::int64_t>& expires_at) {
  auto largest = TRY(first_row<std::optional<std::string>>(db, sql::select_topic_max_message_id(Db::kDialect, topic),
                                                           [](auto& r) { return r.opt_text(); }));
  TopicMessage message;
  message.id = next_topic_message_id(new_uuid_v7(), largest ? *largest : std::nullopt);
  message.topic = topic;
  message.payload = payload;
  message.metadata = metadata;
  message.notes = notes;
  message.created_at = now_ms();
  message.expires_at = expires_at;
  TRY(db.execute(sql::insert_topic_messages(Db::kDialect, message)));
  return message;
}

// The messages after the log subscription's cursor, oldest first; empty when there is no such log
// subscription. The caller has refused a limit below 1.
template <class Db>
Result<std::vector<TopicMessage>> read_after_cursor(Db& db, const std::string& topic,
                                                    const std::string& subscription_name, std::int64_t limit) {
  auto cursor = TRY(
      first_row<std::optional<std::string>>(db, sql::select_subscription_cursor(Db::kDialect, topic, subscription_name),
                                            [](auto& r) { return r.opt_text(); }));
  if (!cursor) return std::vector<TopicMessage>{};
  return messages(db, sql::select_messages_after_cursor(Db::kDialect, topic, *cursor, limit));
}

// Inside the write transaction. Hands out only the messages whose delivery upsert took the lease:
// a message acked or leased by a concurrent writer since the select is left out, so a lease is
// exclusive for its visibility window and never undoes an ack.
template <class Db>
Result<std::vector<TopicMessage>> lease_messages(Db& db, const std::string& topic, const std::string& subscription_name,
                                                 std::int64_t limit, std::int64_t visibility_ms, std::int64_t now) {
  auto candidates =
      TRY(messages(db, sql::select_leasable_messages(Db::kDialect, topic, subscription_name, now, limit)));
  const std::int64_t until = saturating_add(now, visibility_ms);
  std::vector<TopicMessage> leased;
  for (TopicMessage& message : candidates) {
    auto taken =
        TRY(texts(db, sql::upsert_topic_deliveries(Db::kDialect, topic, subscription_name, message.id, until, now)));
    if (!taken.empty()) leased.push_back(std::move(message));
  }
  return leased;
}

// Per log subscription: the messages after its cursor and the age of the oldest of them.
template <class Db>
Result<std::vector<TopicLogStat>> log_stats(Db& db, std::int64_t now) {
  auto subscriptions =
      TRY(db.template rows<sql::SubscriptionCursorRow>(sql::select_subscription_cursors_by_mode(Db::kDialect),
                                                       [](auto& r) { return sql::read_subscription_cursor_row(r); }));
  std::vector<TopicLogStat> out;
  for (auto& s : subscriptions) {
    auto counted =
        TRY(first_row<sql::MessageCountOldestRow>(db, sql::count_messages_after_cursor(Db::kDialect, s.topic, s.cursor),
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

template <class Db>
Result<std::vector<SubscriptionBacklog>> backlog_stats(Db& db) {
  auto all = TRY(subscriptions(db, sql::select_subscriptions_all(Db::kDialect)));
  auto status_counts = TRY(
      present_rows<SubscriptionStatusCountRow>(db, sql::select_topic_job_counts_by_subscription_status(Db::kDialect),
                                               [](auto& r) { return read_backlog_status_count_row(r); }));
  auto oldest = TRY(present_rows<SubscriptionOldestRow>(db, sql::select_topic_job_oldest_by_subscription(Db::kDialect),
                                                        [](auto& r) { return read_backlog_oldest_row(r); }));
  auto dead = TRY(present_rows<SubscriptionCountRow>(db, sql::select_dead_letter_counts_by_subscription(Db::kDialect),
                                                     [](auto& r) { return read_backlog_count_row(r); }));
  return merge_topic_backlog_rows(all, status_counts, oldest, dead);
}

// The ids of at most `limit` messages the purge may delete, sorted and distinct: expired ones,
// then those at or below the smallest cursor of their topic's log subscriptions (none while one
// of them has no cursor), then, on topics whose log subscriptions all lease, those every leasing
// subscription acked. A topic mixing cursor readers and leasing readers loses messages only by
// expiry. The caller has refused a limit below 1.
template <class Db>
Result<std::vector<std::string>> purgeable_message_ids(Db& db, std::int64_t now, std::int64_t limit) {
  constexpr SqlDialect d = Db::kDialect;
  std::vector<std::string> ids;
  auto room = [&] { return limit - static_cast<std::int64_t>(ids.size()); };
  auto append = [&](std::vector<std::string> more) { std::move(more.begin(), more.end(), std::back_inserter(ids)); };

  auto cursor_rows = TRY(db.template rows<sql::TopicCursorRow>(sql::select_topic_cursors_by_mode(d),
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

  append(TRY(texts(db, sql::select_message_ids_expired(d, now, limit))));
  for (const auto& [topic, horizon] : horizons) {
    if (room() <= 0) break;
    if (horizon) append(TRY(texts(db, sql::select_message_ids_upto(d, topic, *horizon, room()))));
  }

  if (room() > 0) {
    auto leasing_rows = TRY(db.template rows<sql::SubscriptionKeyRow>(
        sql::select_delivery_subscriptions(d), [](auto& r) { return sql::read_subscription_key_row(r); }));
    auto log_rows = TRY(db.template rows<sql::SubscriptionKeyRow>(
        sql::select_subscriptions_by_mode(d), [](auto& r) { return sql::read_subscription_key_row(r); }));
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
      auto candidates = TRY(texts(db, sql::select_message_ids_by_topic(d, topic, room())));
      for (auto& chunk : chunk_ids(candidates, Db::kIdChunk)) {
        auto counts = TRY(
            db.template rows<sql::MessageCountRow>(sql::select_delivery_counts_by_message(d, topic, std::move(chunk)),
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
template <class Db>
Result<std::int64_t> delete_messages(Db& db, const std::vector<std::string>& ids) {
  std::int64_t removed = 0;
  for (const auto& chunk : chunk_ids(ids, Db::kIdChunk)) {
    removed += TRY(db.execute(sql::delete_topic_messages_by_ids(Db::kDialect, chunk)));
    TRY(db.execute(sql::delete_topic_deliveries_by_messages(Db::kDialect, chunk)));
  }
  return removed;
}

}  // namespace topic_store
}  // namespace tarvok

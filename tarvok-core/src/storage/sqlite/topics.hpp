#pragma once
// Pub/sub topics on SQLite: declared (log) topics, subscriptions, the message log with its cursor
// readers and leasing consumers, statistics and the purge of expired and consumed messages.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/topic.hpp"
#include "storage/admin_records.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"

namespace tarvok {

// Only log topics are declarable; retention_ms must not be negative (both Config errors, before
// the database is touched). A re-declaration keeps created_at, and the retention when none is given.
Result<void> sqlite_declare_topic(const SqliteStorage& storage, const std::string& name, TopicMode mode,
                                  const std::optional<std::int64_t>& retention_ms);
Result<std::optional<TopicEntry>> sqlite_get_topic(const SqliteStorage& storage, const std::string& name);
Result<std::vector<sql::NamedTopic>> sqlite_list_declared_topics(const SqliteStorage& storage);

// Writes a subscription (active); a re-registration keeps active, created_at, cursor and the stored
// optional values the caller leaves out.
Result<void> sqlite_register_subscription(const SqliteStorage& storage, const SubEntry& subscription);
Result<bool> sqlite_unsubscribe(const SqliteStorage& storage, const std::string& topic,
                                const std::string& subscription_name);
Result<bool> sqlite_set_subscription_active(const SqliteStorage& storage, const std::string& topic,
                                            const std::string& subscription_name, bool active);
Result<std::vector<SubEntry>> sqlite_list_subscriptions(const SqliteStorage& storage);
// The topic's active subscriptions, oldest first, then by name.
Result<std::vector<SubEntry>> sqlite_list_topic_subscriptions(const SqliteStorage& storage, const std::string& topic);
// Deletes owned subscriptions older than 60 s whose owner is not among `live_worker_ids`.
Result<std::int64_t> sqlite_reap_ephemeral_subscriptions(const SqliteStorage& storage,
                                                         std::vector<std::string> live_worker_ids);
Result<std::int64_t> sqlite_reap_ephemeral_subscriptions_at(const SqliteStorage& storage,
                                                            std::vector<std::string> live_worker_ids, std::int64_t now);

// Appends a message to the topic's log. Its id is drawn inside the write transaction above every
// id the topic holds, so ids are in commit order and a cursor never passes an unread message.
Result<TopicMessage> sqlite_append_topic_message(const SqliteStorage& storage, const std::string& topic,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 const std::optional<std::int64_t>& expires_at);
// The messages after the log subscription's cursor, oldest first; empty for a limit below 1 or a
// subscription that is not a log subscription of the topic.
Result<std::vector<TopicMessage>> sqlite_read_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                             const std::string& subscription_name, std::int64_t limit);
// Moves the log subscription's cursor forward only; true when it moved.
Result<bool> sqlite_ack_topic_cursor(const SqliteStorage& storage, const std::string& topic,
                                     const std::string& subscription_name, const std::string& cursor);
// Leases up to `limit` messages never leased by the subscription or whose lease ran out
// unacknowledged, oldest first, until now + visibility_ms.
Result<std::vector<TopicMessage>> sqlite_lease_topic_messages(const SqliteStorage& storage, const std::string& topic,
                                                              const std::string& subscription_name, std::int64_t limit,
                                                              std::int64_t visibility_ms, std::int64_t now);
Result<bool> sqlite_ack_message(const SqliteStorage& storage, const std::string& topic,
                                const std::string& subscription_name, const std::string& message_id);
// Makes an unacknowledged delivery leasable at once (attempts unchanged).
Result<bool> sqlite_nack_message(const SqliteStorage& storage, const std::string& topic,
                                 const std::string& subscription_name, const std::string& message_id);

Result<std::vector<TopicLogStat>> sqlite_topic_log_stats(const SqliteStorage& storage);
Result<std::vector<SubscriptionBacklog>> sqlite_topic_backlog_stats(const SqliteStorage& storage);
// Deletes at most `limit` messages that expired or that every log subscription of their topic
// consumed (by cursor, or by acknowledged leases), with their deliveries; the messages deleted.
Result<std::int64_t> sqlite_purge_topic_messages(const SqliteStorage& storage, std::int64_t now, std::int64_t limit);

}  // namespace tarvok

#pragma once
// Pub/sub topics on PostgreSQL: declared (log) topics, subscriptions, the message log with its
// cursor readers and leasing consumers, statistics and the purge of expired and consumed messages.
// Appends to one topic and leases of one subscription are each serialised by a transaction
// advisory lock, so several processes may share a schema.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/topic.hpp"
#include "storage/admin_records.hpp"
#include "storage/postgres/store.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"

namespace tarvok {

// Only log topics are declarable; retention_ms must not be negative (both Config errors, before
// the database is touched). A re-declaration keeps created_at and replaces the retention: one
// given without retention clears it.
Result<void> pg_declare_topic(const PostgresStorage& storage, const std::string& name, TopicMode mode,
                              const std::optional<std::int64_t>& retention_ms);
Result<std::optional<TopicEntry>> pg_get_topic(const PostgresStorage& storage, const std::string& name);
Result<std::vector<sql::NamedTopic>> pg_list_declared_topics(const PostgresStorage& storage);

// Writes a subscription (active); a re-registration keeps active, created_at, cursor and the stored
// optional values the caller leaves out.
Result<void> pg_register_subscription(const PostgresStorage& storage, const SubEntry& subscription);
Result<bool> pg_unsubscribe(const PostgresStorage& storage, const std::string& topic,
                            const std::string& subscription_name);
Result<bool> pg_set_subscription_active(const PostgresStorage& storage, const std::string& topic,
                                        const std::string& subscription_name, bool active);
Result<std::vector<SubEntry>> pg_list_subscriptions(const PostgresStorage& storage);
// The topic's active subscriptions, oldest first, then by name.
Result<std::vector<SubEntry>> pg_list_topic_subscriptions(const PostgresStorage& storage, const std::string& topic);
// Deletes owned subscriptions older than 60 s whose owner is not among `live_worker_ids`.
Result<std::int64_t> pg_reap_ephemeral_subscriptions(const PostgresStorage& storage,
                                                     std::vector<std::string> live_worker_ids);

// Appends a message to the topic's log under the topic's append lock, its id drawn above every id
// the topic holds: ids are in commit order, so a cursor reader never passes an unread message.
Result<TopicMessage> pg_append_topic_message(const PostgresStorage& storage, const std::string& topic,
                                             const Bytes& payload, const std::optional<std::string>& metadata,
                                             const std::optional<std::string>& notes,
                                             const std::optional<std::int64_t>& expires_at);
// The messages after the log subscription's cursor, oldest first; empty for a limit below 1 or a
// subscription that is not a log subscription of the topic.
Result<std::vector<TopicMessage>> pg_read_topic_messages(const PostgresStorage& storage, const std::string& topic,
                                                         const std::string& subscription_name, std::int64_t limit);
// Moves the log subscription's cursor forward only; true when it moved.
Result<bool> pg_ack_topic_cursor(const PostgresStorage& storage, const std::string& topic,
                                 const std::string& subscription_name, const std::string& cursor);
// Leases up to `limit` messages never leased by the subscription or whose lease ran out
// unacknowledged, oldest first, until now + visibility_ms. A message is handed to one leaser per
// visibility window, and a lease never undoes an ack that committed before it.
Result<std::vector<TopicMessage>> pg_lease_topic_messages(const PostgresStorage& storage, const std::string& topic,
                                                          const std::string& subscription_name, std::int64_t limit,
                                                          std::int64_t visibility_ms, std::int64_t now);
Result<bool> pg_ack_message(const PostgresStorage& storage, const std::string& topic,
                            const std::string& subscription_name, const std::string& message_id);
// Makes an unacknowledged delivery leasable at once (attempts unchanged).
Result<bool> pg_nack_message(const PostgresStorage& storage, const std::string& topic,
                             const std::string& subscription_name, const std::string& message_id);

Result<std::vector<TopicLogStat>> pg_topic_log_stats(const PostgresStorage& storage);
Result<std::vector<SubscriptionBacklog>> pg_topic_backlog_stats(const PostgresStorage& storage);
// Deletes at most `limit` messages that expired or that every log subscription of their topic
// consumed (by cursor, or by acknowledged leases), with their deliveries in the same transaction;
// the messages deleted.
Result<std::int64_t> pg_purge_topic_messages(const PostgresStorage& storage, std::int64_t now, std::int64_t limit);

}  // namespace tarvok

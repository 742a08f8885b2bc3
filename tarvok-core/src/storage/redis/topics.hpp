#pragma once
// Topics on Redis: the declarations in the hash <prefix>topics (field = topic name, value = the
// TopicEntry JSON), and per log topic the stream topic:<topic segment> of its messages (fields
// payload, created_at, then metadata, notes and expires_at when given; ids assigned by the server,
// "<ms>-<seq>", so id order is publication order). Log subscriptions read the stream by cursor (kept
// in the subscription document) or lease its entries one by one (states in the hash
// pmdeliv:<topic>:<subscription>: a deadline in ms, "0" after a nack, "acked").
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/topic.hpp"
#include "json/writer.hpp"
#include "redis_client/command.hpp"
#include "storage/admin_records.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/topic_message.hpp"

namespace tarvok {

// The refusals of check_topic_declaration, then the declaration with the first created_at kept (a
// stored value that does not decode is replaced, with created_at = now). retention_ms is the
// caller's: a re-declaration without one clears it.
Result<void> redis_declare_topic(const RedisBackend& backend, const std::string& name, TopicMode mode,
                                 const std::optional<std::int64_t>& retention_ms, std::int64_t now);
// nullopt for an undeclared topic; a Json error for a stored value that does not decode.
Result<std::optional<TopicEntry>> redis_get_topic_entry(const RedisBackend& backend, const std::string& topic);
// Every declaration, in the server's order; one undecodable value fails the whole listing.
Result<std::vector<sql::NamedTopic>> redis_list_declared_topics(const RedisBackend& backend);
// Appends the message to the topic's stream (no length bound: the purge trims it); the message as
// stored, with the server's id.
Result<TopicMessage> redis_publish_topic_message(const RedisBackend& backend, const std::string& topic,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 const std::optional<std::int64_t>& expires_at, std::int64_t now);

// One entry of an XRANGE reply ([id, [field, value, ...]]) as a message: a missing payload is empty,
// a missing or non-numeric created_at is 0, a missing or non-numeric expires_at is absent. Never
// fails; an entry of another shape gives an empty message with whatever id it has.
TopicMessage stream_entry_to_message(const std::string& topic, const RedisReply& entry);
// (ms, seq) of "<ms>-<seq>" (split at the first '-'; no '-' means seq 0); each part an unsigned
// decimal with an optional '+', 0 when empty, malformed or overflowing. Never fails.
std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id);

// The entries after the log subscription's cursor (all of them without a cursor), at most `limit`,
// oldest first; empty without a command for limit < 1, and empty for a missing or fan-out
// subscription. Expired entries are returned until the purge deletes them.
Result<std::vector<TopicMessage>> redis_read_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                            const std::string& name, std::int64_t limit);
// Moves the log subscription's cursor to `cursor` only when that id is numerically greater than the
// stored one (under a WATCH, so concurrent acks never move it back); true when it moved.
Result<bool> redis_ack_topic_cursor(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                    const std::string& cursor);
// Up to `limit` entries in stream order whose lease state is available (never leased, nacked, an
// expired deadline, or unreadable; never "acked"), each taken by a script that writes the deadline
// now + visibility_ms only while the state is still available: of concurrent leasers exactly one
// gets each message per visibility window. Scans the stream from its start in pages of `limit`.
Result<std::vector<TopicMessage>> redis_lease_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                             const std::string& name, std::int64_t limit,
                                                             std::int64_t visibility_ms, std::int64_t now);
// Writes `new_state` ("acked" for an ack, "0" for a nack) over a lease, in one script; false for a
// message never leased and for one already acked (never overwritten).
Result<bool> redis_release_message_lease(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                         const std::string& message_id, std::string_view new_state);
// Per log subscription (active or not), in listing order: the entries after its cursor and the age
// of the first of them by its created_at. Leases do not count.
Result<std::vector<TopicLogStat>> redis_topic_log_stats(const RedisBackend& backend, std::int64_t now);

// Per topic with log subscriptions: trims the stream up to the slowest cursor when every one has a
// cursor; deletes the expired entries (expires_at <= now) among the first `batch`; deletes, among
// the first `batch`, the entries every log subscription acked by lease (skipped while any of them
// has no lease state at all) with their lease fields. Declared topics without log subscriptions get
// the expiry step only. The number of entries removed; the first failure ends the purge (what was
// deleted stays deleted).
Result<std::int64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now, std::int64_t batch);

}  // namespace tarvok

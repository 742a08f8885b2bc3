#pragma once
// Topic subscriptions on Redis: one SubEntry document at sub:<topic>:<subscription> (both names as
// length-prefixed segments), its member "<topic segment>|<subscription segment>" in subs:all and,
// while it has an owner, in subs:by_owner:<worker>, and its name in subs:by_topic:<topic>. Every
// change of a document runs under a WATCH on its key and commits with its index changes in one
// MULTI/EXEC, so a pause, a cursor ack and a re-registration racing each other each keep what the
// others wrote.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/topic.hpp"
#include "storage/redis/backend.hpp"
#include "storage/topic_backlog.hpp"

namespace tarvok {

// The document of a subscription as the watched cycle hands it over: nullopt when absent.
using SubscriptionChange = std::function<Result<std::optional<RedisPipeline>>(const std::optional<SubEntry>& stored)>;

// WATCH sub:<topic>:<name>, read and decode it (an undecodable document is a Json error, nothing
// written), then commit the transaction `change` answers (nullopt: nothing), repeating on a
// concurrent change of the document.
Result<void> redis_update_subscription(const RedisBackend& backend, RedisConnection& conn, const std::string& topic,
                                       const std::string& name, const SubscriptionChange& change);
// GET and decode one document; nullopt when absent, a Json error when undecodable.
Result<std::optional<SubEntry>> redis_load_subscription(const RedisBackend& backend, RedisConnection& conn,
                                                        const std::string& topic, const std::string& name);

// Writes the caller's subscription; a re-registration keeps the stored cursor, active flag and
// created_at and takes every other field from `subscription` (an owner left out is dropped). A new
// one stores no cursor.
Result<void> redis_register_subscription(const RedisBackend& backend, const SubEntry& subscription);
// False when there was no document; the delivery backlog and lease keys stay.
Result<bool> redis_unsubscribe(const RedisBackend& backend, const std::string& topic, const std::string& name);
// False when there was no document.
Result<bool> redis_set_subscription_active(const RedisBackend& backend, const std::string& topic,
                                           const std::string& name, bool active);
// The documents of the (topic, name) pairs in one pipeline, in pair order, missing ones skipped; the
// first undecodable one fails the whole call with a Json error.
Result<std::vector<SubEntry>> redis_load_subscriptions(const RedisBackend& backend, RedisConnection& conn,
                                                       const std::vector<std::pair<std::string, std::string>>& pairs);
// Every subscription, active or not, in subs:all order; members that do not split are skipped.
Result<std::vector<SubEntry>> redis_list_subscriptions(const RedisBackend& backend);
// The topic's active subscriptions, by created_at, then name in byte order.
Result<std::vector<SubEntry>> redis_subscriptions_for_topic(const RedisBackend& backend, const std::string& topic);
// Removes the ephemeral (non-durable) owned subscriptions created before now - 60 s whose owner is
// not among `live_worker_ids`, in one MULTI/EXEC; the number removed. Durable ones always stay.
Result<std::int64_t> redis_reap_ephemeral_subscriptions(const RedisBackend& backend,
                                                        const std::vector<std::string>& live_worker_ids,
                                                        std::int64_t now);
// Per subscription in listing order: the sizes of its pending, running and dead delivery indexes
// and the age of its oldest pending delivery (now minus the lowest score, at least 0), in two
// pipelines however many subscriptions there are. Log subscriptions report zeros.
Result<std::vector<SubscriptionBacklog>> redis_topic_backlog_stats(const RedisBackend& backend, std::int64_t now);

}  // namespace tarvok

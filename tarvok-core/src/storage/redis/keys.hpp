#pragma once
// The Redis key layout: every key is the keyspace prefix (ending in ':') followed by parts joined
// with ':'. Names that may hold ':' or '|' (namespaces, tasks in breaker keys, topics and
// subscriptions) go in as length-prefixed segments ("<bytes>:<name>"), so two different names never
// build the same key or set member.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/job.hpp"
#include "redis_client/glob.hpp"

namespace tarvok {

// `prefix`, then the parts joined with ':', unescaped; an empty last part leaves a trailing ':'
// (the form handed to scripts as a key prefix).
std::string redis_key(std::string_view prefix, std::initializer_list<std::string_view> parts);

// "<byte length>:<name>".
std::string name_segment(std::string_view name);
// "-" for the default namespace, else name_segment of the namespace.
std::string namespace_segment(const std::optional<std::string>& namespace_name);

// Per-namespace keys.
std::string namespace_index_key(std::string_view prefix, const std::optional<std::string>& ns);  // jobs:by_ns:<seg>
std::string unique_index_key(std::string_view prefix, const std::optional<std::string>& ns,
                             std::string_view unique_key);
std::string debounce_index_key(std::string_view prefix, const std::optional<std::string>& ns,
                               std::string_view debounce_key);
std::string dead_letter_namespace_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string archived_namespace_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string periodic_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view name);
// The pub/sub channel notify:<seg>:<queue> on which the queue's schedulers listen for wakes.
std::string notify_channel_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view queue);
std::vector<std::string> notify_channel_keys(std::string_view prefix, const std::optional<std::string>& ns,
                                             const std::vector<std::string>& queues);
// claim_scan:<seg>: per queue (the field), where the claim's next window over the queue's pending
// jobs of that namespace starts.
std::string claim_scan_key(std::string_view prefix, const std::optional<std::string>& ns);
// queues:paused for the default namespace (no segment), queues:paused:<seg> otherwise.
std::string paused_queues_key(std::string_view prefix, const std::optional<std::string>& ns);

// lock:<name>: the hash of one named lease.
std::string lock_key(std::string_view prefix, std::string_view lock_name);

// Circuit breakers: cb:<task segment>, and the set cb:all of task names that have one.
std::string breaker_key(std::string_view prefix, std::string_view task_name);

// Topics and subscriptions.
std::string topic_stream_key(std::string_view prefix, std::string_view topic);            // topic:<t>
std::string subscriptions_by_topic_key(std::string_view prefix, std::string_view topic);  // subs:by_topic:<t>
// `family` is one of "sub", "sub:pending", "sub:running", "sub:dead", "pmdeliv": <family>:<t>:<s>.
std::string subscription_key(std::string_view prefix, std::string_view family, std::string_view topic,
                             std::string_view subscription);
// The member of subs:all and subs:by_owner:<worker>: "<topic segment>|<subscription segment>".
std::string subscription_member(std::string_view topic, std::string_view subscription);
// The (topic, subscription) of a member in that form; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member);

// The score of a Pending job in queue:<queue>:pending: (1000 - clamp(priority, 0, 999)) * 10^13 +
// scheduled_at, saturating at the ends of the 64-bit range; ascending order is higher priority
// first, then earlier due time.
std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at);

// Key lists: one key per id (or job), in order.
std::vector<std::string> claim_key_list(std::string_view prefix, const std::vector<std::string>& job_ids);
std::vector<std::string> claim_key_list_from_jobs(std::string_view prefix, const std::vector<Job>& jobs);
std::vector<std::string> job_key_list(std::string_view prefix, const std::vector<std::string>& job_ids);
std::vector<std::string> dead_letter_key_list(std::string_view prefix, const std::vector<std::string>& entry_ids);
std::vector<std::string> metric_key_list(std::string_view prefix, const std::vector<std::string>& metric_ids);
std::vector<std::string> log_key_list(std::string_view prefix, const std::vector<std::string>& log_ids);

}  // namespace tarvok

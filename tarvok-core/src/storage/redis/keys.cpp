/*
 * Builds the Redis key names and the sorted-set score that the storage code shares, as pure
 * functions of prefix and names. Names that could contain a separator are written as
 * "<bytes>:<name>", which keeps different names from running into the same key. A subscription
 * member is the one form that is also parsed back here, so its writer and its reader must change
 * together. Changing a key's shape cuts the code off from data already stored under the old one.
 */
#include "storage/redis/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/clock.hpp"

namespace tarvok {

namespace {

// Key i belongs to id i: order and duplicates are kept, so results fetched with these keys can be
// matched by position.
std::vector<std::string> keys_of(std::string_view prefix, std::string_view family,
                                 const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(redis_key(prefix, {family, id}));
  return keys;
}

// Reads "<bytes>:<name>" at the front of `text` (canonical length: no leading zero unless 0);
// advances `text` past it.
std::optional<std::string> take_segment(std::string_view& text) {
  // For "3:a:b|1:x" the first colon ends the length 3, the name is "a:b" and `text` is left at
  // "|1:x". The colon inside the name does no harm, as the length decides where it ends. On
  // failure `text` is unchanged.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = text.substr(0, colon);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The digits must be consumed whole: "3x" stops early, a minus sign is refused for an unsigned
  // type, and a length too large for size_t sets an error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The colon lies inside `text`, so the subtraction cannot go below zero, whereas adding a huge
  // length to the offset could wrap and pass the test.
  if (length > text.size() - colon - 1) return std::nullopt;
  std::string name(text.substr(colon + 1, length));
  text.remove_prefix(colon + 1 + length);
  return name;
}

}  // namespace

std::string redis_key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key(prefix);
  // Colons go between parts only, so the prefix must bring its own separator: "p:" with {"job",
  // "1"} gives "p:job:1". An empty last part yields a trailing colon, useful as a family prefix.
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) key.push_back(':');
    key.append(part);
    first = false;
  }
  return key;
}

std::string name_segment(std::string_view name) {
  // The size counts bytes, not characters, to match the reader: "a:b" becomes "3:a:b".
  return fmt::format("{}:{}", name.size(), name);
}

std::string namespace_segment(const std::optional<std::string>& namespace_name) {
  // A present namespace always starts with a digit, so "-" cannot collide with one, not even with
  // a namespace named "-" ("1:-") or an empty one ("0:").
  return namespace_name ? name_segment(*namespace_name) : std::string("-");
}

std::string namespace_index_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return redis_key(prefix, {"jobs:by_ns", namespace_segment(ns)});
}

std::string unique_index_key(std::string_view prefix, const std::optional<std::string>& ns,
                             std::string_view unique_key) {
  // The unique key stands unencoded at the end: the segment before it has a known length, so the
  // rest is unambiguous even with colons. Namespace "eu" and key "k:1" give
  // "jobs:unique:2:eu:k:1".
  return redis_key(prefix, {"jobs:unique", namespace_segment(ns), unique_key});
}

std::string debounce_index_key(std::string_view prefix, const std::optional<std::string>& ns,
                               std::string_view debounce_key) {
  return redis_key(prefix, {"jobs:debounce", namespace_segment(ns), debounce_key});
}

std::string dead_letter_namespace_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return redis_key(prefix, {"dlq:by_ns", namespace_segment(ns)});
}

std::string archived_namespace_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return redis_key(prefix, {"archived:by_ns", namespace_segment(ns)});
}

std::string periodic_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view name) {
  return redis_key(prefix, {"periodic", namespace_segment(ns), name});
}

std::string notify_channel_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view queue) {
  return redis_key(prefix, {"notify", namespace_segment(ns), queue});
}

std::vector<std::string> notify_channel_keys(std::string_view prefix, const std::optional<std::string>& ns,
                                             const std::vector<std::string>& queues) {
  std::vector<std::string> keys;
  keys.reserve(queues.size());
  for (const auto& queue : queues) keys.push_back(notify_channel_key(prefix, ns, queue));
  return keys;
}

std::string claim_scan_key(std::string_view prefix, const std::optional<std::string>& ns) {
  return redis_key(prefix, {"claim_scan", namespace_segment(ns)});
}

std::string paused_queues_key(std::string_view prefix, const std::optional<std::string>& ns) {
  // Without a namespace this key has no segment at all, unlike the other namespace keys here,
  // which end in or contain "-".
  if (!ns) return redis_key(prefix, {"queues:paused"});
  return redis_key(prefix, {"queues:paused", namespace_segment(ns)});
}

std::string lock_key(std::string_view prefix, std::string_view lock_name) {
  return redis_key(prefix, {"lock", lock_name});
}

std::string breaker_key(std::string_view prefix, std::string_view task_name) {
  return redis_key(prefix, {"cb", name_segment(task_name)});
}

std::string topic_stream_key(std::string_view prefix, std::string_view topic) {
  return redis_key(prefix, {"topic", name_segment(topic)});
}

std::string subscriptions_by_topic_key(std::string_view prefix, std::string_view topic) {
  return redis_key(prefix, {"subs:by_topic", name_segment(topic)});
}

std::string subscription_key(std::string_view prefix, std::string_view family, std::string_view topic,
                             std::string_view subscription) {
  // Two free names follow each other, so both carry their length: ("a:b", "c") gives "3:a:b:1:c"
  // and ("a", "b:c") gives "1:a:3:b:c", where plain joining would make them equal.
  return redis_key(prefix, {family, name_segment(topic), name_segment(subscription)});
}

std::string subscription_member(std::string_view topic, std::string_view subscription) {
  // Topic "orders" with subscription "mail" gives "6:orders|4:mail".
  return fmt::format("{}|{}", name_segment(topic), name_segment(subscription));
}

std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member) {
  auto topic = take_segment(member);
  if (!topic || !member.starts_with('|')) return std::nullopt;
  member.remove_prefix(1);
  auto subscription = take_segment(member);
  // Text left after the second name makes the member invalid: "6:orders|4:mail|x" answers nullopt
  // instead of a pair with the tail dropped.
  if (!subscription || !member.empty()) return std::nullopt;
  return std::pair{std::move(*topic), std::move(*subscription)};
}

std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at) {
  // Priorities outside 0 to 999 are clamped, so the rank runs from 1000 (priority 0) down to 1
  // (priority 999): higher priority, lower score.
  const std::int64_t rank = 1000 - std::clamp<std::int64_t>(priority, 0, 999);
  // The factor exceeds today's millisecond timestamps, so priority outweighs time, and time orders
  // jobs of one priority. Priority 5 at 1'700'000'000'000 gives 995 * 10^13 + 1.7 * 10^12 =
  // 9'951'700'000'000'000. Saturation keeps an extreme scheduled_at from wrapping round to the
  // front.
  return saturating_add(saturating_mul(rank, 10'000'000'000'000LL), scheduled_at);
}

std::vector<std::string> claim_key_list(std::string_view prefix, const std::vector<std::string>& job_ids) {
  // These are the claim_settle: keys, not the exec_claim: keys that hold execution claims.
  return keys_of(prefix, "claim_settle", job_ids);
}

std::vector<std::string> claim_key_list_from_jobs(std::string_view prefix, const std::vector<Job>& jobs) {
  std::vector<std::string> keys;
  keys.reserve(jobs.size());
  // Must build the same key as claim_key_list does for the same id, in the order of `jobs`.
  for (const auto& job : jobs) keys.push_back(redis_key(prefix, {"claim_settle", job.id}));
  return keys;
}

std::vector<std::string> job_key_list(std::string_view prefix, const std::vector<std::string>& job_ids) {
  return keys_of(prefix, "job", job_ids);
}

std::vector<std::string> dead_letter_key_list(std::string_view prefix, const std::vector<std::string>& entry_ids) {
  return keys_of(prefix, "dlq", entry_ids);
}

std::vector<std::string> metric_key_list(std::string_view prefix, const std::vector<std::string>& metric_ids) {
  return keys_of(prefix, "metric", metric_ids);
}

std::vector<std::string> log_key_list(std::string_view prefix, const std::vector<std::string>& log_ids) {
  return keys_of(prefix, "log", log_ids);
}

}  // namespace tarvok

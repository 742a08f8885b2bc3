/*
 * Joins the separately read backlog rows into one record per subscription. The subscription list
 * alone decides which records exist; the status, oldest and dead rows then each fill their own
 * fields, so those three passes do not depend on each other, but the list must go in first. The
 * work is done in memory on the spans given. The overload without a time reads the clock once, so
 * all ages in one snapshot share the same now.
 */
#include "storage/topic_backlog.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "util/clock.hpp"

namespace tarvok {

std::vector<SubscriptionBacklog> merge_topic_backlog_rows(std::span<const SubEntry> subscriptions,
                                                          std::span<const SubscriptionStatusCountRow> status_counts,
                                                          std::span<const SubscriptionOldestRow> oldest_rows,
                                                          std::span<const SubscriptionCountRow> dead_counts,
                                                          std::int64_t now_ms) {
  using Key = std::pair<std::string, std::string>;
  // The map sorts by topic and then subscription, so the result comes out in that order even
  // though the header promises none.
  std::map<Key, SubscriptionBacklog> merged;
  for (const SubEntry& s : subscriptions) {
    merged[Key{s.topic, s.subscription_name}] =
        SubscriptionBacklog{s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable, 0, 0, 0, {}};
  }
  // Looks up without inserting: operator[] would create a blank entry for a row whose subscription
  // is not listed.
  auto find = [&](const std::string& topic, const std::string& subscription) -> SubscriptionBacklog* {
    auto it = merged.find(Key{topic, subscription});
    return it == merged.end() ? nullptr : &it->second;
  };
  for (const SubscriptionStatusCountRow& row : status_counts) {
    SubscriptionBacklog* entry = find(row.topic, row.subscription);
    if (!entry) continue;
    // Counts are assigned, not added up, so of two rows with the same key and status the later one
    // stands.
    if (row.status == 0) entry->pending = row.count;
    if (row.status == 1) entry->running = row.count;
  }
  for (const SubscriptionOldestRow& row : oldest_rows) {
    SubscriptionBacklog* entry = find(row.topic, row.subscription);
    if (!entry || !row.oldest_created_at) continue;
    // An oldest time in the future (clock skew between writers) reports age 0; times saturate.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, *row.oldest_created_at, &age)) age = std::numeric_limits<std::int64_t>::max();
    // With now_ms 1000, an oldest time of 400 gives age 600, while 1300 gives -300 and is reported
    // as 0.
    entry->oldest_pending_age_ms = std::max<std::int64_t>(age, 0);
  }
  for (const SubscriptionCountRow& row : dead_counts) {
    if (SubscriptionBacklog* entry = find(row.topic, row.subscription)) entry->dead = row.count;
  }
  std::vector<SubscriptionBacklog> out;
  out.reserve(merged.size());
  for (auto& [key, entry] : merged) out.push_back(std::move(entry));
  return out;
}

std::vector<SubscriptionBacklog> merge_topic_backlog_rows(std::span<const SubEntry> subscriptions,
                                                          std::span<const SubscriptionStatusCountRow> status_counts,
                                                          std::span<const SubscriptionOldestRow> oldest_rows,
                                                          std::span<const SubscriptionCountRow> dead_counts) {
  // Without a parameter of that name, now_ms is the clock function here; in the other overload the
  // parameter hides it.
  return merge_topic_backlog_rows(subscriptions, status_counts, oldest_rows, dead_counts, now_ms());
}

}  // namespace tarvok

#pragma once
// The topic backlog snapshot: per subscription its pending, running and dead job counts and the
// age of its oldest pending job, merged from the rows the SQL backends read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/topic.hpp"

namespace tarvok {

struct SubscriptionBacklog {
  std::string topic;
  std::string subscription;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t dead = 0;
  std::optional<std::int64_t> oldest_pending_age_ms;

  friend bool operator==(const SubscriptionBacklog&, const SubscriptionBacklog&) = default;
};

// (topic, subscription_name, status code, count) of the subscription jobs.
struct SubscriptionStatusCountRow {
  std::string topic;
  std::string subscription;
  std::int32_t status = 0;
  std::int64_t count = 0;
};
// (topic, subscription_name, min(created_at)) of the pending subscription jobs.
struct SubscriptionOldestRow {
  std::string topic;
  std::string subscription;
  std::optional<std::int64_t> oldest_created_at;
};
// (topic, subscription_name, count) of the dead letters.
struct SubscriptionCountRow {
  std::string topic;
  std::string subscription;
  std::int64_t count = 0;
};

// One entry per listed subscription (a later one with the same key replaces an earlier one), all
// counts 0 and no age; status 0 rows set pending, status 1 rows running, other codes are ignored;
// the oldest rows give the age max(now_ms - oldest, 0); the dead rows set dead. Rows of a
// subscription that is not listed are skipped. In no defined order.
std::vector<SubscriptionBacklog> merge_topic_backlog_rows(std::span<const SubEntry> subscriptions,
                                                          std::span<const SubscriptionStatusCountRow> status_counts,
                                                          std::span<const SubscriptionOldestRow> oldest_rows,
                                                          std::span<const SubscriptionCountRow> dead_counts,
                                                          std::int64_t now_ms);
// The same at the wall clock's now.
std::vector<SubscriptionBacklog> merge_topic_backlog_rows(std::span<const SubEntry> subscriptions,
                                                          std::span<const SubscriptionStatusCountRow> status_counts,
                                                          std::span<const SubscriptionOldestRow> oldest_rows,
                                                          std::span<const SubscriptionCountRow> dead_counts);

// Row readers in select-list order, on either engine's row reader.
template <class Reader>
Result<SubscriptionStatusCountRow> read_subscription_status_count_row(Reader& r) {
  SubscriptionStatusCountRow row;
  row.topic = TRY(r.text());
  row.subscription = TRY(r.text());
  row.status = TRY(r.int4());
  row.count = TRY(r.int8());
  return row;
}

template <class Reader>
Result<SubscriptionOldestRow> read_subscription_oldest_row(Reader& r) {
  SubscriptionOldestRow row;
  row.topic = TRY(r.text());
  row.subscription = TRY(r.text());
  row.oldest_created_at = TRY(r.opt_int8());
  return row;
}

template <class Reader>
Result<SubscriptionCountRow> read_subscription_count_row(Reader& r) {
  SubscriptionCountRow row;
  row.topic = TRY(r.text());
  row.subscription = TRY(r.text());
  row.count = TRY(r.int8());
  return row;
}

}  // namespace tarvok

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
// The grouped reads of the backlog statistics select rows whose subscription_name is set. A row
// whose topic is nevertheless NULL reads as nullopt here, so the statistics leave it out instead of
// failing as a whole.

// topic, subscription_name, status, count
template <class R>
Result<std::optional<SubscriptionStatusCountRow>> read_backlog_status_count_row(R& r) {
  std::optional<std::string> topic = TRY(r.opt_text());
  if (!topic) return std::nullopt;
  SubscriptionStatusCountRow row;
  row.topic = std::move(*topic);
  row.subscription = TRY(r.text());
  row.status = TRY(r.int4());
  row.count = TRY(r.int8());
  return row;
}

// topic, subscription_name, min(created_at)
template <class R>
Result<std::optional<SubscriptionOldestRow>> read_backlog_oldest_row(R& r) {
  std::optional<std::string> topic = TRY(r.opt_text());
  if (!topic) return std::nullopt;
  SubscriptionOldestRow row;
  row.topic = std::move(*topic);
  row.subscription = TRY(r.text());
  row.oldest_created_at = TRY(r.opt_int8());
  return row;
}

// topic, subscription_name, count
template <class R>
Result<std::optional<SubscriptionCountRow>> read_backlog_count_row(R& r) {
  std::optional<std::string> topic = TRY(r.opt_text());
  if (!topic) return std::nullopt;
  SubscriptionCountRow row;
  row.topic = std::move(*topic);
  row.subscription = TRY(r.text());
  row.count = TRY(r.int8());
  return row;
}

}  // namespace tarvok

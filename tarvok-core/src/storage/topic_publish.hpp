#pragma once
// Publishing a message to a topic: the log keeps it for log-mode subscribers (or for a declared
// log topic), and each fan-out subscription receives one job, enqueued through the quota gate
// (Storage::publish, defined in topic_publish.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/new_job.hpp"
#include "job/topic.hpp"

namespace tarvok {

struct PublishRequest {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;  // makes the fan-out unique enqueues
  std::optional<std::string> metadata;         // every job's metadata; stored with a logged message
  std::optional<std::string> notes;            // a JSON object text: the base of every job's notes
  std::optional<std::int32_t> priority;        // overrides the subscription's
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t scheduled_at = 0;  // when the jobs become due (now + the caller's delay)
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  // The queue's defaults, for what neither the request nor the subscription sets.
  std::int64_t default_timeout_ms = 0;
  std::int32_t default_priority = 0;
  std::int32_t default_max_retries = 0;
};

// One request per fan-out subscription, in order; log-mode subscriptions are skipped.
std::vector<EnqueueRequest> fanout_job_requests(const std::vector<SubEntry>& subscriptions,
                                                const PublishRequest& request);
// The job of one subscription: its task and queue, the message as payload, the request's values
// over the subscription's over the queue's defaults, and notes carrying "topic" and
// "subscription". With an idempotency key k the unique key is
// k + "::" + len(topic) + ":" + len(subscription) + ":" + topic + subscription.
EnqueueRequest fanout_job_request(const PublishRequest& request, const SubEntry& subscription);

}  // namespace tarvok

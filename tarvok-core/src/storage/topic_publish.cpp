/*
 * Turns one published message into a log entry, a set of jobs, or both. Storage::publish lists the
 * topic's subscriptions once and uses that list twice: to decide whether the message is logged,
 * and to build one enqueue request for each subscription that is not in log mode. The request
 * builders touch no storage; they only combine the message with the subscription's settings. The
 * append comes before the enqueue, and an error from any storage call ends the publish there.
 */
#include "storage/topic_publish.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "storage/storage.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kLogMode = "log";

// The request's notes object (an empty one for absent, invalid or non-object notes) with the
// job's origin set, written compact with its members in byte order of their names.
std::string fanout_notes(const std::optional<std::string>& notes, const std::string& topic,
                         const std::string& subscription) {
  json::Object object;
  if (notes) {
    // Notes that do not parse, or parse to something like an array, leave the object empty, so bad
    // notes never fail a publish.
    if (auto parsed = json::parse_value(*notes); parsed && parsed->is_object()) object = *parsed->as_object();
  }
  object.set("topic", json::Value(topic));
  object.set("subscription", json::Value(subscription));
  json::Writer w;
  write_json(w, json::Value(std::move(object)));
  return w.take();
}

}  // namespace

EnqueueRequest fanout_job_request(const PublishRequest& request, const SubEntry& subscription) {
  EnqueueRequest r;
  r.queue = subscription.queue;
  r.task_name = subscription.task_name;
  r.payload = request.payload;
  // The first value that is present wins, whatever it is: a request priority of 0 still overrides
  // a subscription priority of 5. The two settings below resolve the same way.
  r.priority = request.priority.value_or(subscription.priority.value_or(request.default_priority));
  r.max_retries = request.max_retries.value_or(subscription.max_retries.value_or(request.default_max_retries));
  r.timeout_ms = request.timeout_ms.value_or(subscription.timeout_ms.value_or(request.default_timeout_ms));
  r.scheduled_at = request.scheduled_at;
  r.expires_at = request.expires_at;
  r.result_ttl_ms = request.result_ttl_ms;
  if (request.idempotency_key) {
    // The lengths keep joined names apart: topic "ab" with subscription "c" gives "k::2:1:abc",
    // while "a" with "bc" gives "k::1:2:abc". Without them both would end in "abc" and share one
    // key.
    r.unique_key = fmt::format("{}::{}:{}:{}{}", *request.idempotency_key, request.topic.size(),
                               subscription.subscription_name.size(), request.topic, subscription.subscription_name);
  }
  r.metadata = request.metadata;
  r.notes = fanout_notes(request.notes, request.topic, subscription.subscription_name);
  r.namespace_ = request.namespace_;
  return r;
}

std::vector<EnqueueRequest> fanout_job_requests(const std::vector<SubEntry>& subscriptions,
                                                const PublishRequest& request) {
  std::vector<EnqueueRequest> out;
  for (const SubEntry& subscription : subscriptions) {
    if (subscription.mode == kLogMode) continue;
    out.push_back(fanout_job_request(request, subscription));
  }
  return out;
}

Result<std::vector<Job>> Storage::publish(const PublishRequest& request) const {
  const auto subscriptions = TRY(list_topic_subscriptions(request.topic));
  const bool log_subscriber =
      std::any_of(subscriptions.begin(), subscriptions.end(), [](const SubEntry& s) { return s.mode == kLogMode; });
  // One append serves all log subscribers, however many there are. The topic's own mode is looked
  // up only when there are none.
  if (log_subscriber) {
    // Logged for its readers; a topic's retention bounds only messages nobody subscribes to.
    TRY(append_topic_message(request.topic, request.payload, request.metadata, request.notes, request.expires_at));
  } else if (const auto topic = TRY(get_topic(request.topic)); topic && topic->mode == kLogMode) {
    std::optional<std::int64_t> expiry = request.expires_at;
    // An expiry given by the request beats the topic's retention; with neither, the message is
    // stored without one. The saturating sum keeps a huge retention from wrapping into the past.
    if (!expiry && topic->retention_ms) expiry = saturating_add(now_ms(), *topic->retention_ms);
    TRY(append_topic_message(request.topic, request.payload, request.metadata, request.notes, expiry));
  }

  auto requests = fanout_job_requests(subscriptions, request);
  // A topic with no subscriptions, or only log-mode ones, succeeds with an empty job list.
  if (requests.empty()) return std::vector<Job>();
  if (!request.idempotency_key) return enqueue_batch(std::move(requests));
  auto pairs = TRY(enqueue_unique_batch(std::move(requests)));
  std::vector<Job> jobs;
  jobs.reserve(pairs.size());
  // The unique enqueue returns a pair for each request; just the job is passed on, so both paths
  // return the same type.
  for (UniqueEnqueued& pair : pairs) jobs.push_back(std::move(pair.job));
  return jobs;
}

}  // namespace tarvok

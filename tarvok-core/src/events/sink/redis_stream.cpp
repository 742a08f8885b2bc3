/*
 * Delivers job events to a Redis stream by turning a batch into one pipeline of XADD commands and
 * running it on a connection the sink keeps between calls. The connection is opened on the first
 * delivery and dropped when a pipeline fails. Failures to open and failures to run pass through
 * the same classifier, which separates refusals from passing trouble.
 */
#include "events/sink/redis_stream.hpp"

#include <fmt/format.h>

#include <array>

namespace tarvok::events {

namespace {

// Error replies that describe the server's passing state, not the command.
constexpr std::array<std::string_view, 4> kPassingStateReplies = {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN"};

bool reports_passing_state(std::string_view reply) {
  // The whole first word is compared, so "BUSYGROUP ..." does not count as BUSY; a reply without a
  // space is taken entire, because find then gives npos.
  const std::string_view code = reply.substr(0, reply.find(' '));
  for (auto passing : kPassingStateReplies) {
    if (code == passing) return true;
  }
  return false;
}

// The view points into the envelope, which must outlive it; a missing or non-string member gives
// an empty view.
std::string_view text_member(const json::Value& envelope, std::string_view name) {
  const json::Value* member = envelope.find(name);
  const std::string* text = member ? member->as_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

DeliveryOutcome classify_redis_sink_error(const RedisClientError& error) {
  if (error.kind == RedisErrorKind::ErrorReply && !reports_passing_state(error.description)) {
    return Rejected{fmt::format("redis refused the batch: {}", error.display())};
  }
  return Retryable{fmt::format("redis unavailable: {}", error.display())};
}

RedisCommand redis_stream_entry(const RedisSinkSettings& settings, const JobEvent& event) {
  const json::Value envelope = encode_cloud_event(event, settings.source, settings.include_payload);
  RedisCommand xadd{"XADD", settings.stream, "MAXLEN", "~"};
  xadd.arg(fmt::format("{}", settings.max_len)).arg("*");
  xadd.arg("id").arg(cloud_event_id(event));
  xadd.arg("type").arg(text_member(envelope, "type"));
  xadd.arg("source").arg(settings.source);
  xadd.arg("time").arg(text_member(envelope, "time"));
  // Uses the same "default" fallback as render_subject, so an event without a namespace carries
  // the same name in both places.
  xadd.arg("namespace").arg(event.namespace_ ? std::string_view(*event.namespace_) : std::string_view("default"));
  xadd.arg("queue").arg(event.queue);
  xadd.arg("task").arg(event.task);
  xadd.arg("event").arg(json::to_json(envelope));
  return xadd;
}

std::expected<std::unique_ptr<RedisStreamSink>, EventsConfigError> RedisStreamSink::from_config(
    const RedisSinkConfig& config, std::string_view source) {
  auto settings = resolve_redis_sink_url(config, std::string(source));
  if (!settings) return std::unexpected(EventsConfigError::setup(config.name, std::move(settings).error()));
  return std::make_unique<RedisStreamSink>(std::move(*settings));
}

DeliveryOutcome RedisStreamSink::deliver(std::span<const SharedEvent> batch) {
  RedisPipeline pipeline;
  for (const auto& event : batch) pipeline.add(redis_stream_entry(settings_, *event));

  // A failed open leaves connection_ empty, so the next delivery tries again from here.
  if (!connection_) {
    auto client = RedisClient::open(settings_.connection, RedisTimeouts{kRedisSinkTimeout, kRedisSinkTimeout});
    if (!client) return classify_redis_sink_error(client.error());
    connection_.emplace(std::move(*client));
  }
  auto replies = connection_->run_pipeline(pipeline);
  if (!replies) {
    // Dropped on an error reply too, not just on broken I/O, so a later batch never runs on a
    // connection whose last pipeline failed.
    connection_.reset();
    return classify_redis_sink_error(replies.error());
  }
  return Delivered{};
}

}  // namespace tarvok::events

#pragma once
// The Redis stream sink: appends each job event as one entry of a stream on a Redis server of its
// own (never the storage backend's pool), capped approximately at max_len.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "events/config.hpp"
#include "events/sink.hpp"
#include "events/sink/redis_sink_url.hpp"
#include "redis_client/connection.hpp"

namespace tarvok::events {

// Connect, read and write time-outs of the sink's connection.
inline constexpr std::chrono::milliseconds kRedisSinkTimeout{5000};

// What a failed batch means: an error reply is Rejected ("redis refused the batch: {}") unless it
// reports a passing server state (LOADING, BUSY, MASTERDOWN, TRYAGAIN); every other failure (I/O,
// end of stream, protocol, time-out) is Retryable ("redis unavailable: {}"). The placeholder is the
// client's error text, which never holds a password.
DeliveryOutcome classify_redis_sink_error(const RedisClientError& error);

// The XADD of one event: MAXLEN ~ max_len, a server-assigned id, and the fields id, type, source,
// time, namespace, queue, task and event (the whole envelope), in that order.
RedisCommand redis_stream_entry(const RedisSinkSettings& settings, const JobEvent& event);

class RedisStreamSink final : public EventSink {
 public:
  // The settings of resolve_redis_sink_url; a failure is Setup with the sink's name. Opens nothing.
  static std::expected<std::unique_ptr<RedisStreamSink>, EventsConfigError> from_config(const RedisSinkConfig& config,
                                                                                        std::string_view source);
  explicit RedisStreamSink(RedisSinkSettings settings) : settings_(std::move(settings)) {}

  // One plain pipeline per batch, entries in batch order. Not a transaction: entries before a
  // failing command stay, and a retried batch appends them again (consumers drop repeats by id).
  // Any failure closes the connection; the next call opens a new one.
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override;

 private:
  RedisSinkSettings settings_;
  std::optional<RedisConnection> connection_;
};

}  // namespace tarvok::events

/*
 * Turns one sink configuration into a sink ready for use. The kind picks a case, the matching
 * from_config gets that variant alternative and the event source, and the result is returned
 * behind the EventSink interface. The first error ends the call.
 */
#include "events/build_sink.hpp"

#include <fmt/format.h>

#include "events/sink/http.hpp"
#include "events/sink/kafka.hpp"
#include "events/sink/nats.hpp"
#include "events/sink/redis_stream.hpp"

namespace tarvok::events {

namespace {

// Only a kind the switch below does not know reaches this refusal.
std::expected<std::unique_ptr<EventSink>, EventsConfigError> not_available(const SinkConfig& config) {
  return std::unexpected(EventsConfigError::setup(
      config.name(), fmt::format("sinks of kind '{}' are not available in this build", sink_kind_name(config.kind()))));
}

}  // namespace

std::expected<std::unique_ptr<EventSink>, EventsConfigError> build_event_sink(const SinkConfig& config,
                                                                              std::string_view source) {
  switch (config.kind()) {
    case SinkKind::Http: {
      // std::get would throw on the wrong alternative; kind() is the variant's own index cast to
      // SinkKind, so they agree as long as the enum and the variant keep one order.
      auto sink = HttpSink::from_config(std::get<HttpSinkConfig>(config.config), source);
      if (!sink) return std::unexpected(std::move(sink).error());
      return std::unique_ptr<EventSink>(std::move(*sink));
    }
    case SinkKind::RedisStreams: {
      auto sink = RedisStreamSink::from_config(std::get<RedisSinkConfig>(config.config), source);
      if (!sink) return std::unexpected(std::move(sink).error());
      return std::unique_ptr<EventSink>(std::move(*sink));
    }
    case SinkKind::Kafka: {
      auto sink = KafkaSink::from_config(std::get<KafkaSinkConfig>(config.config), source);
      // This error is a bare message, so the sink's name is attached here; the other three kinds
      // already return an EventsConfigError.
      if (!sink) return std::unexpected(EventsConfigError::setup(config.name(), std::move(sink).error()));
      return std::unique_ptr<EventSink>(std::move(*sink));
    }
    case SinkKind::Nats: {
      auto sink = NatsSink::from_config(std::get<NatsSinkConfig>(config.config), source);
      if (!sink) return std::unexpected(std::move(sink).error());
      return std::unique_ptr<EventSink>(std::move(*sink));
    }
  }
  return not_available(config);
}

}  // namespace tarvok::events

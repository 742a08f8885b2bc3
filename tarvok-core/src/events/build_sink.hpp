#pragma once
// Builds the sink a configuration names, by its kind.
#include <expected>
#include <memory>
#include <string_view>

#include "events/config.hpp"
#include "events/sink.hpp"

namespace tarvok::events {

// Called once per sink, in configuration order, after validation. A constructor failure (an
// environment variable unset, a URL or CA file unusable) is Setup with the sink's name.
std::expected<std::unique_ptr<EventSink>, EventsConfigError> build_event_sink(const SinkConfig& config,
                                                                              std::string_view source);

}  // namespace tarvok::events

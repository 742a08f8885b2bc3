#pragma once
// The refusals every backend gives before it stores a topic declaration or a periodic task, so the
// texts are one and the store is never touched by a refused call.
#include <cstdint>
#include <optional>

#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/admin_records.hpp"

namespace tarvok {

// Only log topics are declarable ("only \"log\" topics are declarable, got Fanout"), and a retention
// must not be negative ("topic retention_ms must be non-negative"); both Config errors.
Result<void> check_topic_declaration(TopicMode mode, const std::optional<std::int64_t>& retention_ms);

// A task carrying kwargs is the Config error "periodic task '<name>': kwargs is reserved; fold
// keyword arguments into args".
Result<void> check_periodic_registration(const PeriodicEntry& entry);

}  // namespace tarvok

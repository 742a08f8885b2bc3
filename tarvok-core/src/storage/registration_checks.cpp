/*
 * Argument checks without store access: each returns an empty Result when the call may go on and a
 * config error when it may not.
 */
#include "storage/registration_checks.hpp"

#include <fmt/format.h>

namespace tarvok {

// The mode is judged first, so Fanout with retention -5 reports the mode. An absent or zero
// retention passes.
Result<void> check_topic_declaration(TopicMode mode, const std::optional<std::int64_t>& retention_ms) {
  switch (mode) {
    case TopicMode::Log:
      break;
    case TopicMode::Fanout:
      return std::unexpected(config_error("only \"log\" topics are declarable, got Fanout"));
  }
  if (retention_ms && *retention_ms < 0) {
    return std::unexpected(config_error("topic retention_ms must be non-negative"));
  }
  return {};
}

Result<void> check_periodic_registration(const PeriodicEntry& entry) {
  if (!entry.kwargs) return {};
  return std::unexpected(config_error(
      fmt::format("periodic task '{}': kwargs is reserved; fold keyword arguments into args", entry.name)));
}

}  // namespace tarvok

/*
 * Checks and lookups done on plain values around an enqueue, with no storage access. Bad debounce
 * options and shed jobs without a reason come back as errors, while unusable notes merely give no
 * topic origin.
 */
#include "storage/enqueue_helpers.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace tarvok {

Result<std::string> validate_debounce_options(const EnqueueRequest& request, const DebounceOptions& options) {
  if (!request.debounce_key || request.debounce_key->empty()) {
    return std::unexpected(config_error("enqueue_debounced requires a non-empty debounce_key"));
  }
  if (options.window_ms <= 0) {
    return std::unexpected(config_error(fmt::format("debounce window_ms must be positive, got {}", options.window_ms)));
  }
  // The window is known to be positive by now, so this also rules out a zero or negative max wait.
  // A window of 500 with a max wait of 500 passes; 499 fails.
  if (options.max_wait_ms < options.window_ms) {
    return std::unexpected(config_error(fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})",
                                                    options.max_wait_ms, options.window_ms)));
  }
  // Zero is accepted as a real cap, and only an absent value means no cap.
  if (options.max_pending && *options.max_pending < 0) {
    return std::unexpected(config_error(
        fmt::format("debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a "
                    "negative cap",
                    *options.max_pending)));
  }
  return *request.debounce_key;
}

std::optional<TopicOrigin> topic_origin_from_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  auto parsed = json::parse_value(*notes);
  // Notes that do not parse are treated like notes without an origin, so they cannot fail the
  // caller.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* topic = parsed->find("topic");
  if (!topic || !topic->is_string()) return std::nullopt;
  const json::Value* subscription = parsed->find("subscription");
  if (!subscription || !subscription->is_string()) return std::nullopt;
  return TopicOrigin{*topic->as_string(), *subscription->as_string()};
}

// Scans the whole list and changes nothing, so one job without an error refuses the full batch; an
// empty list passes.
Result<void> check_shed_reasons(const std::vector<Job>& jobs) {
  for (const Job& job : jobs) {
    if (!job.error) {
      return std::unexpected(
          core_error::StepUnavailable{fmt::format("shed job {} carries no dead-letter reason", job.id)});
    }
  }
  return {};
}

}  // namespace tarvok

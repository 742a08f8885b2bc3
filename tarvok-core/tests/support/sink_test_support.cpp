/*
 * Helpers that turn a delivery outcome into comparable text and build numbered sample events for
 * sinks to deliver.
 */
#include "support/sink_test_support.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace tarvok::testing {

std::string outcome_text(const events::DeliveryOutcome& outcome) {
  // std::visit needs a handler for each alternative, so a new kind of outcome will not compile
  // until it gets its text here.
  return std::visit(Overloaded{[](const events::Delivered&) { return std::string("Delivered"); },
                               [](const events::Retryable& r) { return "Retryable: " + r.message; },
                               [](const events::Rejected& r) { return "Rejected: " + r.message; }},
                    outcome);
}

std::vector<events::SharedEvent> started_events(std::size_t n) {
  std::vector<events::SharedEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e =
        events::job_event(events::JobEventType::Started, fmt::format("job-{}", i), "default", "task", std::nullopt);
    // Fields must be set before the next line, which moves the event into a shared const object.
    e.attempt = 0;
    out.push_back(std::make_shared<const events::JobEvent>(std::move(e)));
  }
  return out;
}

}  // namespace tarvok::testing

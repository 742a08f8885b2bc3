#pragma once
// EventSink: what the hub's delivery thread calls to send one batch to a sink's target.
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "events/event.hpp"

namespace tarvok::events {

struct Delivered {};
// May succeed when sent again (a time-out, a lost connection, a busy target).
struct Retryable {
  std::string message;
};
// Refused by the target; sending again would not help.
struct Rejected {
  std::string message;
};
using DeliveryOutcome = std::variant<Delivered, Retryable, Rejected>;

using SharedEvent = std::shared_ptr<const JobEvent>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `batch` holds 1 to max_batch events, oldest first. Called only from the sink's own delivery
  // thread, never concurrently. Every failure is an outcome; a sink should not throw (one that
  // does ends its delivery thread).
  virtual DeliveryOutcome deliver(std::span<const SharedEvent> batch) = 0;
};

}  // namespace tarvok::events

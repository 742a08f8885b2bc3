#pragma once
// Dispatch admission of a claimed job: the queue's token bucket, the task's circuit breaker and
// the task's token bucket; and the Running counts a pass reads once for the concurrency limits.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "job/core_error.hpp"
#include "job/job.hpp"

namespace tarvok {

class Scheduler;

namespace dispatch_admission {
struct Admit {
  friend bool operator==(const Admit&, const Admit&) = default;
};
struct Reschedule {
  std::int64_t wait_ms = 0;
  friend bool operator==(const Reschedule&, const Reschedule&) = default;
};
struct Shed {
  std::string reason;
  friend bool operator==(const Shed&, const Shed&) = default;
};
}  // namespace dispatch_admission

using DispatchAdmission =
    std::variant<dispatch_admission::Admit, dispatch_admission::Reschedule, dispatch_admission::Shed>;

// The waits before a refused job may be claimed again (a random part of up to half is added).
inline constexpr std::int64_t kChannelFullWaitMs = 100;
inline constexpr std::int64_t kClaimWriteFailedWaitMs = 250;
inline constexpr std::int64_t kConcurrencyWaitMs = 500;
inline constexpr std::int64_t kBreakerOpenWaitMs = 5000;

// `wait` plus a random value in 0 ..= wait/2 (none below 2), saturating.
std::int64_t jittered_wait(std::int64_t wait, std::uint64_t random);

// A token taken from the queue's bucket is not given back when a later step refuses the job.
Result<DispatchAdmission> admit_job(const Scheduler& scheduler, const Job& job);

// Running counts as first read in one pass; they include the pass's own claimed jobs.
struct DispatchCounts {
  std::unordered_map<std::string, std::int64_t> by_task;
  std::unordered_map<std::string, std::int64_t> by_queue;
  std::unordered_map<std::optional<std::string>, std::int64_t> by_namespace;

  // A claimed job of the pass that was not dispatched after all.
  void uncount(const Job& job);
};

}  // namespace tarvok

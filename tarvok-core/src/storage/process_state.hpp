#pragma once
// The state a storage handle and its copies share inside one process, whatever the backend: the
// namespace quotas read recently and the wake of the local scheduler.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/admission_records.hpp"

namespace tarvok {

// Namespace quotas read recently, by namespace (the absent namespace is a key of its own), with
// the monotonic time each was read. Only the quota gate uses it.
struct QuotaCache {
  std::mutex mu;
  std::map<std::optional<std::string>, std::pair<std::chrono::steady_clock::time_point, std::optional<NamespaceQuota>>>
      entries;
};

// Future wake times of the local scheduler and whether a due job arrived; taken and reset by the
// scheduler's run loop.
struct WakeState {
  static constexpr std::size_t kMaxWakeTimes = 1024;

  std::mutex mu;
  std::vector<std::int64_t> wake_times;
  bool woken = false;

  // Records a future wake time; dropped when kMaxWakeTimes are already held (regular polling still
  // finds the job).
  void offer(std::int64_t at_ms) {
    std::lock_guard lock(mu);
    if (wake_times.size() < kMaxWakeTimes) wake_times.push_back(at_ms);
  }
};

}  // namespace tarvok

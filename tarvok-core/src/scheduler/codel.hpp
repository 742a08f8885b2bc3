#pragma once
// CoDel load shedding per queue: while the jobs of a queue keep waiting longer than its target for
// a whole interval, shed one job each time the drop time comes round, closer together the longer
// the overload lasts (interval / sqrt(count)).
#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"

namespace tarvok {

class Scheduler;

struct CodelParams {
  std::int64_t target_ms = 0;
  std::int64_t interval_ms = 0;
};

// One queue's state; all zero is normal.
struct CodelState {
  std::int64_t first_above_time = 0;  // 0: none
  std::int64_t drop_next = 0;
  std::uint32_t count = 0;
  bool dropping = false;

  friend bool operator==(const CodelState&, const CodelState&) = default;
};

// One job that waited `sojourn_ms`, seen at `now`: true when it is to be shed.
bool codel_should_shed(CodelState& state, const CodelParams& params, std::int64_t sojourn_ms, std::int64_t now);

// The jobs of queues with CoDel settings pass through their queue's state; shed jobs are
// dead-lettered (metadata {"codel":true}) with a "codel:" reason. The kept jobs in claim order; a
// dead-letter failure is returned at once (the jobs of the call then stay Running in storage).
Result<std::vector<Job>> shed_overloaded(Scheduler& scheduler, std::vector<Job> jobs, std::int64_t now);

}  // namespace tarvok

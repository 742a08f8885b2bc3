#pragma once
// The quota gate in front of every enqueue: the gated operations of Storage (enqueue,
// enqueue_batch, enqueue_unique, enqueue_unique_batch, enqueue_debounced) are defined in
// quota_gate.cpp. They ask the namespace admission about each request, hand the admitted ones to
// the ungated operations, and store the ones a "drop" quota sheds as dead letters, in the same
// transaction as the admitted jobs, so a call never reports Dead jobs that were not stored and
// never fails after storing jobs.
#include <string>

#include "job/job.hpp"
#include "job/new_job.hpp"

namespace tarvok {

// The job a shed request would have become, Dead with `reason` as its error, completed now, without
// its unique and debounce keys.
Job build_shed_job(EnqueueRequest request, std::string reason);

}  // namespace tarvok

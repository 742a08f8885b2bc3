#pragma once
// The job events of the queue object's own calls. Its operator cancellations (cancel_job,
// revoke_task, purge_queue) change job states outside any worker, so they publish on the queue's
// own event hub (OwnEventHub), started on the first publish from the stored event_sinks text. A
// queue without event_sinks starts nothing.
#include <string_view>

#include "py_queue/zerezur.hpp"
#include "storage/records.hpp"

namespace tarvok::py {

inline constexpr std::string_view kQueueEventsTarget = "_tarvok::py_queue::queue_events";

// "job.cancelled" for every job `closed` holds, in the job's own namespace: a dependent closed by the
// cascade with "dependency cancelled", any other job with `reason`. Never waits for a delivery and
// never fails: a hub that cannot start is logged once as a warning and nothing is published. The
// caller holds Python; it is released for the hub's start and the publishing.
void publish_cancelled_jobs(const ZeRezur& q, const CancelledJobs& closed, std::string_view reason);

}  // namespace tarvok::py

#pragma once
// One dispatch pass: claim due jobs of the active queues, report the ones the claim found expired,
// shed by CoDel, write the execution claims, admit each job, check the concurrency limits and hand
// it to the execution pool with "job.started". Jobs that may not run yet go back to Pending a
// little later; jobs refused by a rate limit whose on_excess is drop are dead-lettered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "scheduler/dispatch_admission.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok {

class Scheduler;

// True when the pass handed a job to the pool or shed one for a rate limit; an error that ended
// the pass is returned (the run loop reports them). A pass whose claim returns after
// stop_claiming hands what it took back to Pending and answers false.
Result<bool> poll_pass(Scheduler& scheduler, WorkerChannel& channel);
// How many jobs a pass may claim now: its batch (the configured batch size, else the storage's
// default, else 1), no more than the channel's free places and max_in_flight leave room for once
// `held` places are set aside for passes already under way.
std::size_t pass_places(Scheduler& scheduler, WorkerChannel& channel, std::size_t held);
// poll_pass claiming at most `places` jobs, places the caller set aside for this pass alone (from
// pass_places) and holds until the pass returns: passes under way at once then never claim more
// than the channel and max_in_flight can take.
Result<bool> poll_pass_within(Scheduler& scheduler, WorkerChannel& channel, std::size_t places);
// poll_pass with the error logged by report_pass_error and read as false.
bool poll_once(Scheduler& scheduler, WorkerChannel& channel);
// Logs a pass that ended on `error` ("scheduler error: {}").
void report_pass_error(const CoreError& error);

// The worker's queues without the paused ones, in order; the paused list is read at most once a
// second.
std::vector<std::string> active_queues(Scheduler& scheduler);

// True when the job was sent to the pool.
Result<bool> dispatch_job(Scheduler& scheduler, const Job& job, std::int64_t now, std::int64_t epoch,
                          DispatchCounts& counts, WorkerChannel& channel);
// Releases the execution claim, then returns the job to Pending at `at_ms` while it is still Running
// in the attempt it was claimed for.
Result<void> reschedule_claimed_job(Scheduler& scheduler, const Job& job, std::int64_t at_ms);
Result<void> shed_rate_limited(Scheduler& scheduler, const Job& job, const std::string& reason, bool clear_claim);

}  // namespace tarvok

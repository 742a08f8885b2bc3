#include "scheduler/result_handler.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "quota/circuit_breaker.hpp"
#include "scheduler/events.hpp"
#include "storage/payload_limit.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kResultTarget = "tarvok_core::scheduler::result_handler";
constexpr std::string_view kRetryBudgetExhausted = "retry_budget_exhausted";

void log_error(std::string_view what, const std::string& subject, const CoreError& error) {
  logf(LogLevel::Error, kResultTarget, "{}{}: {}", what, subject, error.display());
}

void record_metric(const Scheduler& scheduler, const std::string& task_name, const std::string& job_id,
                   std::int64_t wall_time_ns, bool succeeded, std::string_view failure_text) {
  auto recorded =
      scheduler.storage().record_metric(task_name, job_id, wall_time_ns, 0, succeeded, scheduler.namespace_name());
  if (!recorded) log_error(failure_text, job_id, recorded.error());
}

void feed_breaker(const Scheduler& scheduler, const std::string& task_name, bool succeeded) {
  auto fed = succeeded ? record_circuit_success(scheduler.storage(), task_name)
                       : record_circuit_failure(scheduler.storage(), task_name);
  if (!fed) log_error("circuit breaker error for ", task_name, fed.error());
}

std::string retry_budget_key(const Scheduler& scheduler, const std::string& task_name) {
  return fmt::format("retry::{}::{}", scheduler.namespace_name().value_or(""), task_name);
}

// Whether a retry may spend the task's budget; a failed check lets the retry go on.
bool retry_budget_allows(const Scheduler& scheduler, const std::string& task_name, const std::string& job_id) {
  const TaskConfig* task = scheduler.task(task_name);
  if (!task || !task->retry_budget) return true;
  auto taken = scheduler.storage().acquire_tokens(retry_budget_key(scheduler, task_name), *task->retry_budget);
  if (!taken) {
    logf(LogLevel::Error, kSchedulerLogTarget, "retry budget check failed for {}: {}", task_name,
         taken.error().display());
    return true;
  }
  if (!*taken) {
    logf(LogLevel::Warn, kResultTarget, "retry budget exhausted for {}; dead-lettering {}", task_name, job_id);
  }
  return *taken;
}

// A result the backend cannot take fails its job for good: storing it would fail again on every
// retry (on Redis, after holding the server up for every client).
void refuse_oversized_result(const Storage& storage, JobResult& result) {
  auto* s = std::get_if<job_result::Success>(&result);
  if (s == nullptr || !s->result || s->result->size() <= payload_limit(storage)) return;
  job_result::Failure failure{
      .job_id = std::move(s->job_id),
      .error = fmt::format("result is {} bytes, over the {} limit of {} bytes", s->result->size(),
                           backend_name(storage), payload_limit(storage)),
      .task_name = std::move(s->task_name),
      .wall_time_ns = s->wall_time_ns,
      .retry_count = s->dispatch ? s->dispatch->attempt : 0,
      .should_retry = false,
      .dispatch = s->dispatch,
  };
  result = std::move(failure);
}

// A settle that found the claim lost inside its own transaction wrote nothing.
bool claim_lost_in_settle(const CoreError& error) {
  return error.is<core_error::ClaimLost>();
}

// How many retries a failed attempt of the task may have: a task registered with a max_retries
// replaces the budget its jobs were enqueued with; otherwise each job keeps its own.
std::int32_t retry_limit_for(const Scheduler& scheduler, const std::string& task_name, std::int32_t job_max_retries) {
  const TaskConfig* task = scheduler.task(task_name);
  return task && task->max_retries ? *task->max_retries : job_max_retries;
}

// The failed attempt's own records (its error row, its metric, its breaker failure), written only
// once the attempt is known to be the job's, by its fence or by its settle: a superseded attempt
// leaves none.
void record_failed_attempt(const Scheduler& scheduler, const job_result::Failure& f) {
  const Storage& storage = scheduler.storage();
  if (auto recorded = storage.record_job_error(f.job_id, f.retry_count, f.error, scheduler.namespace_name());
      !recorded) {
    log_error("failed to record error for job ", f.job_id, recorded.error());
  }
  record_metric(scheduler, f.task_name, f.job_id, f.wall_time_ns, false, "failed to record metric for job ");
  feed_breaker(scheduler, f.task_name, false);
}

Result<AppliedResult> apply_failure(Scheduler& scheduler, const job_result::Failure& f,
                                    std::optional<InFlightEntry> dispatch, const std::optional<ClaimIdentity>& identity,
                                    bool fence_unread) {
  const Storage& storage = scheduler.storage();
  const auto& ns = scheduler.namespace_name();
  // A fence that held was decided before anything is written; one that went unread leaves the
  // decision to the settle, so the attempt's records wait for it.
  if (!fence_unread) record_failed_attempt(scheduler, f);
  std::optional<Job> job = TRY(storage.get_job(f.job_id, ns));
  const std::string queue = job ? job->queue : std::string();
  const result_outcome::FailedAttempt attempt{f.job_id,      f.task_name, queue,         f.error,
                                              f.retry_count, f.timed_out, f.wall_time_ns};

  std::optional<std::string> dead_metadata;
  bool retry = f.should_retry && f.retry_count < retry_limit_for(scheduler, f.task_name, f.max_retries);
  // A token cannot be given back, so an attempt whose fence went unread spends none: its retry
  // goes on, as when the budget itself cannot be read.
  if (retry && !fence_unread && !retry_budget_allows(scheduler, f.task_name, f.job_id)) {
    retry = false;
    dead_metadata = std::string(kRetryBudgetExhausted);
  }
  if (retry) {
    const std::int64_t at = retry_at_ms(retry_policy_for(scheduler, f.task_name), f.retry_count, scheduler.wall_now(),
                                        scheduler.sources().random_u64());
    // Only the live attempt goes back to Pending: one reaped or re-claimed meanwhile is superseded.
    if (auto settled = storage.settle_retry(f.job_id, at, ns, f.retry_count, identity); !settled) {
      if (!settled.error().is<core_error::JobNotFound>() && !claim_lost_in_settle(settled.error())) {
        return std::unexpected(std::move(settled).error());
      }
      return AppliedResult{std::move(dispatch), {}, result_outcome::Superseded{f.job_id}};
    }
    if (fence_unread) record_failed_attempt(scheduler, f);
    scheduler.notify_job_ready(queue, at);
    return AppliedResult{std::move(dispatch), {}, result_outcome::Retrying{attempt}};
  }
  DeadLetterOutcome dead = TRY(dead_letter_failed_job(scheduler, job, f.job_id, f.error, dead_metadata, f.retry_count));
  if (dead.superseded) return AppliedResult{std::move(dispatch), {}, result_outcome::Superseded{f.job_id}};
  if (fence_unread) record_failed_attempt(scheduler, f);
  return AppliedResult{std::move(dispatch), std::move(dead.closed_dependents), result_outcome::Dead{attempt}};
}

Result<AppliedResult> apply_cancelled(Scheduler& scheduler, const job_result::Cancelled& c,
                                      std::optional<InFlightEntry> dispatch,
                                      const std::optional<ClaimIdentity>& identity) {
  const Storage& storage = scheduler.storage();
  // The job stays as it was; reporting it cancelled would tell a story storage does not hold.
  auto settled = storage.settle_cancelled(c.job_id, scheduler.namespace_name(), identity);
  if (!settled) {
    if (!claim_lost_in_settle(settled.error())) return std::unexpected(std::move(settled).error());
    return AppliedResult{std::move(dispatch), {}, result_outcome::Superseded{c.job_id}};
  }
  record_metric(scheduler, c.task_name, c.job_id, c.wall_time_ns, false, "failed to record metric for cancelled job ");
  std::optional<Job> job = TRY(storage.get_job(c.job_id, scheduler.namespace_name()));
  // The dependents closed with it get their own "job.cancelled" after its own.
  return AppliedResult{std::move(dispatch), std::move(*settled),
                       result_outcome::Cancelled{c.job_id, c.task_name, job ? job->queue : "", c.wall_time_ns}};
}

Result<AppliedResult> apply_slept(Scheduler& scheduler, const job_result::Slept& s) {
  // The sleep was committed by the job's durable-step code under its fence already.
  std::optional<InFlightEntry> dispatch = scheduler.release_in_flight(s.job_id);
  std::optional<Job> job = TRY(scheduler.storage().get_job(s.job_id, scheduler.namespace_name()));
  const std::string queue = job ? job->queue : std::string();
  scheduler.notify_job_ready(queue, s.wake_at);
  return AppliedResult{
      std::move(dispatch), {}, result_outcome::Slept{s.job_id, s.task_name, queue, s.wake_at, s.wall_time_ns}};
}

std::optional<std::int32_t> event_attempt(const JobResult& result) {
  if (const auto* f = std::get_if<job_result::Failure>(&result)) return f->retry_count;
  return std::nullopt;
}

std::string epoch_text(const std::optional<std::int64_t>& epoch) {
  return epoch ? fmt::format("Some({})", *epoch) : std::string("None");
}

}  // namespace

RetryPolicy retry_policy_for(const Scheduler& scheduler, const std::string& task_name) {
  const TaskConfig* task = scheduler.task(task_name);
  if (!task) return RetryPolicy{};
  return RetryPolicy{task->retry_delays, task->retry_backoff, task->max_retry_delay};
}

std::int64_t retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, std::int64_t now, std::uint64_t random) {
  if (policy.retry_delays && attempt >= 0 && static_cast<std::size_t>(attempt) < policy.retry_delays->size()) {
    return saturating_add(now, (*policy.retry_delays)[static_cast<std::size_t>(attempt)]);
  }
  const std::int32_t exponent = std::min(attempt, 30);
  std::int64_t delay = exponent < 0 ? policy.base_ms : saturating_mul(policy.base_ms, std::int64_t{1} << exponent);
  delay = std::min(delay, policy.max_delay_ms);
  if (delay <= 0) return now;
  const std::uint64_t span = static_cast<std::uint64_t>(delay) + 1;
  return saturating_add(now, static_cast<std::int64_t>(random % span));
}

FenceVerdict result_claim(Scheduler& scheduler, const std::string& job_id, const std::optional<DispatchStamp>& stamp) {
  std::optional<InFlightEntry> entry;
  if (!stamp) {
    entry = scheduler.release_in_flight(job_id);
  } else if (auto seen = scheduler.peek_in_flight(job_id);
             seen && seen->attempt == stamp->attempt &&
             (!seen->epoch || !stamp->epoch || seen->epoch == stamp->epoch)) {
    entry = scheduler.release_in_flight(job_id);
  }
  // An entry of another dispatch of the job stays in the table for the result that answers it;
  // this one is fenced on its own stamp.
  std::optional<ClaimIdentity> identity;
  if (entry) {
    identity = ClaimIdentity{job_id, entry->owner, entry->attempt, entry->epoch, scheduler.namespace_name()};
  } else if (stamp) {
    identity = ClaimIdentity{job_id, scheduler.owner(), stamp->attempt, stamp->epoch, scheduler.namespace_name()};
  }
  // No dispatch of this scheduler answers the result and it names none: nothing says which attempt
  // it belongs to, so it must not settle whatever attempt holds the job now.
  if (!identity) {
    logf(LogLevel::Error, kResultTarget, "dropping result for job {}: no dispatch of this scheduler holds it", job_id);
    return FenceVerdict{true, std::nullopt, std::nullopt};
  }
  return FenceVerdict{false, std::move(entry), std::move(identity)};
}

namespace {

enum class Fence : std::uint8_t { Holds, Superseded, Unread };

// What the fence says of the result of `identity`, logging why it is not settled.
Fence read_fence(Scheduler& scheduler, const ClaimIdentity& identity) {
  auto lost = scheduler.storage().check_claim_fence(identity);
  if (!lost) {
    // The settle checks the claim again inside its own transaction, and the attempt's own records
    // wait for it, so nothing unfenced is written.
    logf(LogLevel::Error, kResultTarget, "could not check the fence for job {}; handling anyway: {}", identity.job_id,
         lost.error().display());
    return Fence::Unread;
  }
  if (*lost) {
    logf(LogLevel::Error, kResultTarget,
         "dropping superseded result for job {} from attempt {} (owner {}, epoch {}): the job is proceeding under "
         "another claim",
         identity.job_id, identity.attempt, identity.owner, epoch_text(identity.epoch));
    return Fence::Superseded;
  }
  return Fence::Holds;
}

}  // namespace

FenceVerdict check_result_fence(Scheduler& scheduler, const std::string& job_id,
                                const std::optional<DispatchStamp>& stamp) {
  FenceVerdict verdict = result_claim(scheduler, job_id, stamp);
  if (verdict.superseded) return verdict;
  const Fence fence = read_fence(scheduler, *verdict.identity);
  if (fence == Fence::Superseded) return FenceVerdict{true, std::nullopt, std::nullopt};
  verdict.unread = fence == Fence::Unread;
  return verdict;
}

Result<DeadLetterOutcome> dead_letter_failed_job(Scheduler& scheduler, const std::optional<Job>& job,
                                                 const std::string& job_id, const std::string& error,
                                                 const std::optional<std::string>& metadata,
                                                 std::optional<std::int32_t> attempt) {
  if (job) {
    std::optional<SettledAttempt> settled;
    if (attempt) settled = SettledAttempt{*attempt};
    return scheduler.storage().dead_letter_job(*job, error, metadata, false, settled);
  }
  // Nothing was dead-lettered, so nothing may be reported as dead.
  logf(LogLevel::Warn, kResultTarget, "job {} disappeared before DLQ move", job_id);
  if (auto released = scheduler.storage().release_claim(job_id, scheduler.namespace_name()); !released) {
    log_error("failed to clear the claim of vanished job ", job_id, released.error());
  }
  return DeadLetterOutcome{true, {}};
}

Result<ResultOutcome> settle_single_success(Scheduler& scheduler, const BatchCompletion& c,
                                            const std::optional<ClaimIdentity>& identity) {
  const Storage& storage = scheduler.storage();
  if (auto completed = storage.complete_job(c.job_id, c.result, scheduler.namespace_name(), identity); !completed) {
    if (!claim_lost_in_settle(completed.error())) return std::unexpected(std::move(completed).error());
    return result_outcome::Superseded{c.job_id};
  }
  if (auto released = storage.release_claim(c.job_id, scheduler.namespace_name()); !released) {
    log_error("failed to clear execution claim for job ", c.job_id, released.error());
  }
  record_metric(scheduler, c.task_name, c.job_id, c.wall_time_ns, true, "failed to record metric for job ");
  feed_breaker(scheduler, c.task_name, true);
  return result_outcome::Completed{c.job_id, c.task_name, c.wall_time_ns};
}

namespace {

// Settles a result whose attempt the caller holds: the fence passed (its identity is checked
// again by the settle), or maintenance won the attempt (no identity).
Result<AppliedResult> apply_held_result(Scheduler& scheduler, JobResult result, std::optional<InFlightEntry> entry,
                                        const std::optional<ClaimIdentity>& identity, bool fence_unread) {
  FenceVerdict verdict{false, std::move(entry), identity, fence_unread};
  return std::visit(
      Overloaded{
          [&](job_result::Success& s) -> Result<AppliedResult> {
            ResultOutcome outcome = TRY(settle_single_success(
                scheduler, BatchCompletion{s.job_id, s.task_name, std::move(s.result), s.wall_time_ns}, identity));
            return AppliedResult{std::move(verdict.entry), {}, std::move(outcome)};
          },
          [&](job_result::Failure& f) {
            return apply_failure(scheduler, f, std::move(verdict.entry), identity, verdict.unread);
          },
          [&](job_result::Cancelled& c) { return apply_cancelled(scheduler, c, std::move(verdict.entry), identity); },
          [&](job_result::Slept& s) { return apply_slept(scheduler, s); },
      },
      result);
}

AppliedResult emit_applied(Scheduler& scheduler, AppliedResult applied, std::optional<std::int32_t> attempt) {
  emit_result_event(scheduler, applied.outcome, applied.dispatch, attempt);
  emit_job_event(scheduler, applied.dependents, kDependencyFailed);
  return applied;
}

}  // namespace

Result<AppliedResult> apply_job_result(Scheduler& scheduler, JobResult result) {
  if (const auto* slept = std::get_if<job_result::Slept>(&result)) return apply_slept(scheduler, *slept);
  const auto stamp = std::visit([](const auto& r) { return r.dispatch; }, result);
  FenceVerdict verdict = check_result_fence(scheduler, result_job_id(result), stamp);
  if (verdict.superseded) return AppliedResult{std::nullopt, {}, result_outcome::Superseded{result_job_id(result)}};
  return apply_held_result(scheduler, std::move(result), std::move(verdict.entry), verdict.identity, verdict.unread);
}

void emit_result_event(const Scheduler& scheduler, const ResultOutcome& outcome,
                       const std::optional<InFlightEntry>& dispatch, std::optional<std::int32_t> attempt) {
  EventPublisher* hub = scheduler.event_hub();
  if (!hub) return;
  using events::JobEventType;
  auto make = [&](JobEventType type, const std::string& job_id, const std::string& queue, const std::string& task,
                  std::int64_t wall_time_ns) {
    events::JobEvent event = job_event(scheduler, type, job_id, dispatch ? dispatch->queue : queue, task);
    if (dispatch) {
      event.attempt = dispatch->attempt;
      event.epoch = dispatch->epoch;
    } else {
      event.attempt = attempt;
    }
    if (wall_time_ns != 0) event.wall_time_ns = wall_time_ns;
    return event;
  };
  auto failed = [&](const result_outcome::FailedAttempt& f, JobEventType follow_up) {
    events::JobEvent event = make(JobEventType::Failed, f.job_id, f.queue, f.task_name, f.wall_time_ns);
    event.error = f.error;
    event.timed_out = f.timed_out;
    events::JobEvent second = event;
    second.event_type = follow_up;
    hub->publish(std::move(event));
    hub->publish(std::move(second));
  };
  std::visit(Overloaded{
                 [&](const result_outcome::Completed& c) {
                   hub->publish(make(JobEventType::Completed, c.job_id, "", c.task_name, c.wall_time_ns));
                 },
                 [&](const result_outcome::Retrying& r) { failed(r, JobEventType::Retrying); },
                 [&](const result_outcome::Dead& d) { failed(d, JobEventType::Dead); },
                 [&](const result_outcome::Cancelled& c) {
                   hub->publish(make(JobEventType::Cancelled, c.job_id, c.queue, c.task_name, c.wall_time_ns));
                 },
                 [&](const result_outcome::Slept& s) {
                   events::JobEvent event =
                       make(JobEventType::Sleeping, s.job_id, s.queue, s.task_name, s.wall_time_ns);
                   event.wake_at_ms = s.wake_at;
                   hub->publish(std::move(event));
                 },
                 [](const result_outcome::Superseded&) {},
                 [](const result_outcome::HandlingError&) {},
             },
             outcome);
}

ResultOutcome apply_result_and_emit(Scheduler& scheduler, JobResult result) {
  refuse_oversized_result(scheduler.storage(), result);
  const auto attempt = event_attempt(result);
  auto applied = apply_job_result(scheduler, std::move(result));
  if (!applied) return result_outcome::HandlingError{std::move(applied).error()};
  return emit_applied(scheduler, std::move(*applied), attempt).outcome;
}

ResultOutcome settle_reaped_job(Scheduler& scheduler, const Job& job, JobResult result) {
  // The reaper won the attempt by its own conditional write, so no claim fence applies; the
  // settlement itself still writes only while the job is Running in that attempt.
  const auto attempt = event_attempt(result);
  auto applied =
      apply_held_result(scheduler, std::move(result), scheduler.release_in_flight(job.id), std::nullopt, false);
  if (!applied) return result_outcome::HandlingError{std::move(applied).error()};
  if (job.namespace_ != scheduler.namespace_name()) return std::move(applied->outcome);
  return emit_applied(scheduler, std::move(*applied), attempt).outcome;
}

std::vector<ResultOutcome> apply_result_batch(Scheduler& scheduler, std::vector<JobResult> results,
                                              const SettleTurn* turn) {
  std::vector<std::optional<ResultOutcome>> slots;
  std::vector<std::optional<InFlightEntry>> dispatches;
  std::vector<std::vector<Job>> dependents;
  std::vector<std::optional<std::int32_t>> attempts;
  const bool with_events = scheduler.event_hub() != nullptr;

  std::vector<std::size_t> success_slots;
  std::vector<BatchCompletion> completions;
  std::vector<ClaimIdentity> identities;             // one per completion: the claim each was fenced on
  std::vector<std::optional<DispatchStamp>> stamps;  // one per completion: its result's own
  // A result the store did not answer for is handed back with its error, to be settled later.
  auto not_settled = [](CoreError error, auto&& result) {
    std::optional<JobResult> unsettled;
    if (error.is_store_unavailable()) unsettled.emplace(std::forward<decltype(result)>(result));
    return ResultOutcome{result_outcome::HandlingError{std::move(error), std::move(unsettled)}};
  };
  auto take_in = [&](std::vector<JobResult>& taken) {
    for (JobResult& result : taken) {
      refuse_oversized_result(scheduler.storage(), result);
      const std::size_t k = slots.size();
      slots.emplace_back();
      dispatches.emplace_back();
      dependents.emplace_back();
      attempts.push_back(with_events ? event_attempt(result) : std::nullopt);
      if (auto* s = std::get_if<job_result::Success>(&result)) {
        // The batch settle checks every claim again inside its own transaction, so the fence is
        // read here only when the batch fails and its successes settle one by one.
        FenceVerdict verdict = result_claim(scheduler, s->job_id, s->dispatch);
        if (verdict.superseded) {
          slots[k] = result_outcome::Superseded{s->job_id};
          continue;
        }
        dispatches[k] = std::move(verdict.entry);
        identities.push_back(std::move(*verdict.identity));
        stamps.push_back(s->dispatch);
        success_slots.push_back(k);
        completions.push_back(BatchCompletion{s->job_id, s->task_name, std::move(s->result), s->wall_time_ns});
        continue;
      }
      JobResult kept = result;  // small: no success comes here
      auto applied = apply_job_result(scheduler, std::move(result));
      if (!applied) {
        slots[k] = not_settled(std::move(applied).error(), std::move(kept));
        continue;
      }
      slots[k] = std::move(applied->outcome);
      dispatches[k] = std::move(applied->dispatch);
      dependents[k] = std::move(applied->dependents);
    }
  };
  take_in(results);
  // What the results in hand need before the write (their fences, their failures' own settles) is
  // done before the turn is taken, so the turn is held for the batch write alone.
  std::unique_lock<std::recursive_timed_mutex> write_turn;
  if (turn && !completions.empty()) {
    write_turn = turn->take();
    std::vector<JobResult> late = turn->late();
    take_in(late);
  }

  if (!completions.empty()) {
    // A lost claim fails the whole batch; the per-job fallback then fences and settles each.
    auto batch = scheduler.storage().complete_batch(completions, scheduler.namespace_name(), identities);
    if (batch) {
      if (write_turn.owns_lock()) write_turn.unlock();
      std::map<std::string_view, std::size_t> per_task;
      for (std::size_t i = 0; i < completions.size(); ++i) {
        const BatchCompletion& c = completions[i];
        ++per_task[c.task_name];
        slots[success_slots[i]] = result_outcome::Completed{c.job_id, c.task_name, c.wall_time_ns};
      }
      // The settle read the breakers of its tasks; a task it did not read is read once here.
      for (const auto& [task_name, successes] : per_task) {
        const std::string name(task_name);
        auto read = batch->find(task_name);
        auto fed = read == batch->end()
                       ? record_circuit_successes(scheduler.storage(), name, successes)
                       : record_circuit_successes_on(scheduler.storage(), std::move(read->second), successes);
        if (!fed) log_error("circuit breaker error for ", name, fed.error());
      }
    } else {
      // A claim lost under the batch is the fence doing its work, not a fault of the store.
      if (!claim_lost_in_settle(batch.error())) {
        logf(LogLevel::Warn, kResultTarget, "batch complete failed; finalizing successes per job: {}",
             batch.error().display());
      }
      for (std::size_t i = 0; i < completions.size(); ++i) {
        if (read_fence(scheduler, identities[i]) == Fence::Superseded) {
          slots[success_slots[i]] = result_outcome::Superseded{completions[i].job_id};
          dispatches[success_slots[i]].reset();
          continue;
        }
        auto single = settle_single_success(scheduler, completions[i], identities[i]);
        if (single) {
          slots[success_slots[i]] = std::move(*single);
          continue;
        }
        BatchCompletion& c = completions[i];
        slots[success_slots[i]] =
            not_settled(std::move(single).error(), job_result::Success{std::move(c.job_id), std::move(c.task_name),
                                                                       std::move(c.result), c.wall_time_ns, stamps[i]});
      }
    }
  }

  if (write_turn.owns_lock()) write_turn.unlock();
  const std::size_t n = slots.size();
  std::vector<ResultOutcome> outcomes;
  outcomes.reserve(n);
  for (auto& slot : slots) {
    outcomes.push_back(
        slot ? std::move(*slot)
             : ResultOutcome{result_outcome::HandlingError{core_error::Scheduler{"every result yields an outcome"}}});
  }
  if (with_events) {
    for (std::size_t k = 0; k < n; ++k) {
      if (std::holds_alternative<result_outcome::HandlingError>(outcomes[k])) continue;
      emit_result_event(scheduler, outcomes[k], dispatches[k], attempts[k]);
      emit_job_event(scheduler, dependents[k], kDependencyFailed);
    }
  }
  return outcomes;
}

}  // namespace tarvok

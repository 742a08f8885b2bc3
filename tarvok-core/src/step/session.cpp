/*
 * Runs an attempt's durable steps against a StepStore, with StepSequence deciding what is
 * replayed. open loads the recording; a new step then has to pass the limits and go to the store,
 * and only after that is it settled in the sequence. A failure before that point leaves the step
 * pending and the totals unchanged. finish changes nothing; it only logs the recorded steps that
 * the attempt never replayed.
 */
#include "step/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "job/new_job.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kSessionLogTarget = "tarvok_core::step::session";

CoreError limit_error(const std::string& step_key, const char* limit, std::uint64_t actual, std::uint64_t max) {
  return core_error::StepLimitExceeded{step_key, limit, actual, max};
}

}  // namespace

Result<StepSession> StepSession::open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits) {
  if (!store->supports_steps()) {
    return std::unexpected(
        config_error(fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id)));
  }
  std::vector<RecordedStep> recorded = TRY(store->load_steps(job.id, job.namespace_));
  // StepSequence uses the index as the position and the number of records as the next new seq, so
  // each record must sit at its own seq: 0, 1, 3 is refused at position 2. std::cmp_not_equal
  // compares signed with unsigned by value, so a negative seq never matches.
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (std::cmp_not_equal(recorded[i].seq, i)) {
      return std::unexpected(config_error(
          fmt::format("job {} has a hole in its step sequence: position {} holds seq {}", job.id, i, recorded[i].seq)));
    }
  }
  return StepSession(job.id, origin_job_id_from_metadata(job), StepSequence(job.id, std::move(recorded)),
                     job.namespace_, std::move(store), limits);
}

// Commits the step as well once the limits hold, and returns the flag commit_run gave. The step
// itself is included in the count: with 4 committed and max_steps 5, the count is 5 and passes;
// the step after it makes 6 and is refused.
Result<bool> StepSession::check_commit_limits(const PendingStep& step, Bytes result) {
  const StepLimits max = limits_.clamped();
  const std::uint64_t length = result.size();
  if (length > max.max_step_bytes) {
    return std::unexpected(limit_error(step.step_key, "step bytes", length, max.max_step_bytes));
  }
  const std::uint64_t count = sequence_.committed_count + 1;
  if (count > max.max_steps) return std::unexpected(limit_error(step.step_key, "step count", count, max.max_steps));
  const std::uint64_t total = sequence_.committed_bytes + length;
  if (total > max.max_total_bytes) {
    return std::unexpected(limit_error(step.step_key, "total bytes", total, max.max_total_bytes));
  }
  const StepCommitRequest commit{job_id_, step.step_key, std::move(result), step.seq, step.kind};
  const bool already = TRY(store_->commit_run(commit, limits_, namespace_));
  TRY(sequence_.commit(step));
  sequence_.committed_count = count;
  sequence_.committed_bytes = total;
  return already;
}

Result<StepSleepResult> StepSession::sleep(const std::optional<std::string>& name,
                                           const std::optional<std::string>& key, std::int64_t wake_at,
                                           std::int64_t now) {
  SleepBegin begun = TRY(sequence_.begin_sleep(name, key, now));
  if (auto* elapsed = std::get_if<SleepElapsed>(&begun)) {
    return StepSleepResult{true, elapsed->wake_at, std::move(elapsed->step_key)};
  }
  PendingStep step;
  if (auto* fresh = std::get_if<SleepFresh>(&begun)) {
    step = std::move(fresh->step);
    const StepLimits max = limits_.clamped();
    const std::uint64_t count = sequence_.committed_count + 1;
    if (count > max.max_steps) return std::unexpected(limit_error(step.step_key, "step count", count, max.max_steps));
    // A sleep adds no bytes, but a job already over the total may not take another step.
    if (sequence_.committed_bytes > max.max_total_bytes) {
      return std::unexpected(limit_error(step.step_key, "total bytes", sequence_.committed_bytes, max.max_total_bytes));
    }
  } else {
    // A resumed sleep is part of the loaded recording and its count, so the limits on new steps
    // are not applied to it.
    step = std::move(std::get<SleepResumed>(begun).step);
  }
  const StepCommitRequest commit{job_id_, step.step_key, std::nullopt, step.seq, StepKind::Sleep};
  // The caller gets back the deadline the store settled on, which may differ from the wake_at
  // passed in.
  const StepStore::SleepCommit settled = TRY(store_->commit_sleep(commit, wake_at, limits_, namespace_));
  TRY(sequence_.commit(step));
  if (!settled.already) sequence_.committed_count += 1;
  return StepSleepResult{false, settled.wake_at, std::move(step.step_key)};
}

void StepSession::finish() const {
  const std::vector<std::string> unreplayed = sequence_.unconsumed_keys();
  // Leaving early when warnings are off also saves building and joining the key lists.
  if (unreplayed.empty() || !log_enabled(LogLevel::Warn)) return;
  logf(LogLevel::Warn, kSessionLogTarget,
       "job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}].", job_id_,
       unreplayed.size(), fmt::join(unreplayed, ", "), fmt::join(sequence_.recorded_keys(), ", "),
       fmt::join(sequence_.begun_keys(), ", "));
}

}  // namespace tarvok

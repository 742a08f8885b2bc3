#pragma once
// StepSequence: the durable-step state of one attempt of one job. It decides whether a step asked
// for replays what an earlier attempt recorded or must run now, and refuses a step whose key or
// kind no longer matches the recording at that point, so a memoized result never answers a
// different question. One step may be begun and uncommitted at a time. No I/O, no clock, no locks:
// the owning session calls it under its own lock and passes the time in.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/step_failure_kind.hpp"

namespace tarvok {

// The one step begun and not yet committed.
struct PendingStep {
  std::string step_key;
  std::int32_t seq = 0;
  StepKind kind = StepKind::Run;

  friend bool operator==(const PendingStep&, const PendingStep&) = default;
};

// begin_run: a recorded result to hand back (empty bytes when the record has none), or a fresh step
// that needs its commit.
struct RunReplay {
  std::string step_key;
  Bytes result;
};
using RunBegin = std::variant<RunReplay, PendingStep>;

// begin_sleep: the recorded deadline has passed; a new sleep; or a recorded sleep still running,
// pending again so that it is committed once more and the job parks until the recorded deadline.
struct SleepElapsed {
  std::int64_t wake_at = 0;
  std::string step_key;
};
struct SleepFresh {
  PendingStep step;
};
struct SleepResumed {
  PendingStep step;
};
using SleepBegin = std::variant<SleepElapsed, SleepFresh, SleepResumed>;

class StepSequence {
 public:
  // `recorded` in position order, position i holding seq i (the session checks this first).
  StepSequence(std::string job_id, std::vector<RecordedStep> recorded);

  Result<RunBegin> begin_run(std::string_view name, const std::optional<std::string>& key);
  // An absent name is "sleep", so unnamed sleeps are sleep#0, sleep#1, ...
  Result<SleepBegin> begin_sleep(const std::optional<std::string>& name, const std::optional<std::string>& key,
                                 std::int64_t now);
  // Accepts exactly the pending step and clears it; anything else leaves the pending step in place.
  Result<void> commit(const PendingStep& step);

  const std::string& job_id() const { return job_id_; }
  const std::vector<RecordedStep>& recorded() const { return recorded_; }
  const std::vector<std::string>& begun_keys() const { return begun_keys_; }
  // The keys of the recorded steps this attempt has not replayed, in position order.
  std::vector<std::string> unconsumed_keys() const;
  std::vector<std::string> recorded_keys() const;

  // Steps committed for the job (the next new step's position) and the bytes of their results;
  // advanced by the session after each commit.
  std::uint64_t committed_count = 0;
  std::uint64_t committed_bytes = 0;

 private:
  using Found = std::variant<std::size_t, PendingStep>;  // replay of a recorded position, or new
  Result<Found> begin(std::string_view name, const std::optional<std::string>& key, StepKind kind);
  CoreError describe_recorded_step(std::size_t position, std::string_view step_key, StepKind kind) const;

  std::string job_id_;
  std::vector<RecordedStep> recorded_;
  std::vector<bool> consumed_;
  std::map<std::string, std::size_t, std::less<>> index_by_key_;
  std::set<std::string, std::less<>> used_keys_;
  std::vector<std::string> begun_keys_;
  std::map<std::string, std::uint32_t, std::less<>> occurrences_;
  std::optional<PendingStep> pending_;
  std::size_t cursor_ = 0;
};

// The error for a commit the scheduler side refused: superseded is ClaimLost (the text dropped),
// permanent StepRejected, retryable or unknown StepUnavailable.
CoreError step_commit_refusal_error(std::string_view job_id, const std::optional<std::string>& text,
                                    std::optional<StepFailureKind> failure);

}  // namespace tarvok

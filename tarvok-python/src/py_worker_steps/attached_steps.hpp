#pragma once
// AttachedSteps: the durable steps of one job this process runs for a scheduler it is attached to.
// It holds no claim and no database: the recorded steps come with the dispatch (the step snapshot)
// and every commit goes back through a Python relay object, whose answer is the scheduler's.
#include <memory>
#include <span>

#include "binding/class.hpp"
#include "binding/convert.hpp"
#include "job/job.hpp"
#include "step/session.hpp"

namespace tarvok::py {

struct AttachedSteps {
  PyRef relay;  // has commit(job_id, position, step_key, kind, deadline, result) -> acknowledgement
  Job job;      // as the dispatch frame described it
  std::shared_ptr<const Bytes> snapshot;  // the steps sent ahead of the job; empty when none
  bool supported = false;                 // the scheduler offers a step store
};

// The step store behind a session opened through AttachedSteps. Commits take the interpreter lock
// for the relay call and the reading of its answer, so they must be made without it.
//
// The relay's answer is read by item lookup: "ok" and "already" (bool), "wake_at" (int), "error"
// (str) and "failure" ("retryable", "permanent" or "superseded"; any other text counts as none). A
// failed lookup or None is absent; a present value of another type is StepUnavailable "the executor
// returned an unreadable step ack: {}". A relay that raises is StepUnavailable "step '{}' of job {}
// could not be committed through the executor: {}". ok false is the refusal its failure kind names
// (ClaimLost, StepRejected, else StepUnavailable); a sleep acknowledged without "wake_at" is
// StepUnavailable "the sleep of job {} was acknowledged without a deadline".
class RelayStepStore final : public StepStore {
 public:
  RelayStepStore(PyRef relay, std::shared_ptr<const Bytes> snapshot)
      : relay_(std::move(relay)), snapshot_(std::move(snapshot)) {}

  bool supports_steps() const override { return true; }
  // The snapshot decoded; no steps for an empty one.
  Result<std::vector<RecordedStep>> load_steps(const std::string& job_id,
                                               const std::optional<std::string>& namespace_name) override;
  Result<bool> commit_run(const StepCommitRequest& commit, const StepLimits& limits,
                          const std::optional<std::string>& namespace_name) override;
  Result<SleepCommit> commit_sleep(const StepCommitRequest& commit, std::int64_t wake_at, const StepLimits& limits,
                                   const std::optional<std::string>& namespace_name) override;

 private:
  PyRef relay_;
  std::shared_ptr<const Bytes> snapshot_;
};

template <>
struct ClassInfo<AttachedSteps> {
  static constexpr const char* name = "AttachedSteps";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
      "The channel over which one attached job opens its durable steps, built per job from the dispatch.\n\n"
      "`job_frame` is the header of the job's dispatch frame and `snapshot` the step snapshot sent\n"
      "ahead of it (empty when none); sessions replay from the snapshot and commit through\n"
      "`relay.commit`, which forwards each commit to the scheduler and returns its acknowledgement.\n"
      "`supported` says whether the scheduler offers a step store: without one, opening steps is\n"
      "refused rather than run without memoization.";
};

}  // namespace tarvok::py

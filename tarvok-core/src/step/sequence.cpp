/*
 * Matches the steps an attempt asks for against the recording of earlier attempts. begin builds
 * the step's key and finds its recorded position or hands out the next free one; begin_run and
 * begin_sleep turn that into a replay, a wait or new work. New work sits in pending_ until commit
 * is given the same step, and begin refuses to start another meanwhile. After construction the
 * counts are only read here, so the caller has to advance committed_count after a commit, or the
 * next new step gets the same position.
 */
#include "step/sequence.hpp"

#include <fmt/format.h>

#include "step/key.hpp"

namespace tarvok {

namespace {

constexpr std::uint64_t kMaxPosition = 2147483647;

}  // namespace

// consumed_ is sized from recorded_, not from the moved-from parameter; this works because
// recorded_ is declared before consumed_ in the class.
StepSequence::StepSequence(std::string job_id, std::vector<RecordedStep> recorded)
    : job_id_(std::move(job_id)), recorded_(std::move(recorded)), consumed_(recorded_.size(), false) {
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    index_by_key_.emplace(recorded_[i].step_key, i);
    if (recorded_[i].result) committed_bytes += recorded_[i].result->size();
  }
  committed_count = recorded_.size();
}

Result<StepSequence::Found> StepSequence::begin(std::string_view name, const std::optional<std::string>& key,
                                                StepKind kind) {
  const bool numbered = !key.has_value();
  std::uint32_t occurrence = 0;
  std::string step_key;
  if (numbered) {
    if (auto it = occurrences_.find(name); it != occurrences_.end()) occurrence = it->second;
    step_key = TRY(numbered_step_key(name, occurrence));
  } else {
    step_key = TRY(keyed_step_key(name, *key));
  }

  // Checked before the key is marked used, so a step refused here can be started again under the
  // same key after the commit.
  if (pending_) {
    return std::unexpected(
        config_error(fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                 shorten_step_key(step_key), job_id_, shorten_step_key(pending_->step_key))));
  }
  if (!used_keys_.insert(step_key).second) {
    return std::unexpected(config_error(
        fmt::format("step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
                    shorten_step_key(step_key), job_id_)));
  }
  // Noted before the lookup, so the error from describe_recorded_step shows the refused step as
  // the last one begun.
  begun_keys_.push_back(step_key);

  // A numbered step takes the first position not yet replayed, whatever key is there, so a changed
  // order shows up as a mismatch. A keyed step is found by its key alone and may replay out of
  // order. With a#0, b:x, a#1 recorded and b:x, a, a asked for, b:x takes position 1, then the
  // cursor gives a#0 position 0 and passes over 1 to give a#1 position 2.
  std::optional<std::size_t> at;
  if (numbered) {
    while (cursor_ < recorded_.size() && consumed_[cursor_]) ++cursor_;
    if (cursor_ < recorded_.size()) at = cursor_;
  } else if (auto it = index_by_key_.find(step_key); it != index_by_key_.end()) {
    at = it->second;
  }

  Found found = std::size_t{0};
  if (at) {
    const RecordedStep& r = recorded_[*at];
    if (r.step_key != step_key || r.kind != kind) return std::unexpected(describe_recorded_step(*at, step_key, kind));
    found = *at;
  } else {
    // Positions start at 0 and 2147483647 still fits the int32 seq, so the cast below cannot
    // overflow.
    if (committed_count > kMaxPosition) {
      return std::unexpected(
          config_error(fmt::format("job {} asked for more steps than a sequence can hold", job_id_)));
    }
    pending_ = PendingStep{step_key, static_cast<std::int32_t>(committed_count), kind};
    found = *pending_;
  }
  // The number moves on only when the step was found or made pending.
  if (numbered) occurrences_[std::string(name)] = occurrence + 1;
  return found;
}

Result<RunBegin> StepSequence::begin_run(std::string_view name, const std::optional<std::string>& key) {
  Found found = TRY(begin(name, key, StepKind::Run));
  if (auto* fresh = std::get_if<PendingStep>(&found)) return RunBegin{std::move(*fresh)};
  const std::size_t p = std::get<std::size_t>(found);
  consumed_[p] = true;
  const RecordedStep& r = recorded_[p];
  return RunBegin{RunReplay{r.step_key, r.result.value_or(Bytes{})}};
}

Result<SleepBegin> StepSequence::begin_sleep(const std::optional<std::string>& name,
                                             const std::optional<std::string>& key, std::int64_t now) {
  Found found = TRY(begin(name ? std::string_view(*name) : std::string_view("sleep"), key, StepKind::Sleep));
  if (auto* fresh = std::get_if<PendingStep>(&found)) return SleepBegin{SleepFresh{std::move(*fresh)}};
  const std::size_t p = std::get<std::size_t>(found);
  const RecordedStep& r = recorded_[p];
  if (!r.wake_at) {
    return std::unexpected(core_error::StepDivergence{job_id_, r.seq, "a sleep step with a deadline",
                                                      fmt::format("'{}' with none", shorten_step_key(r.step_key))});
  }
  consumed_[p] = true;
  // The deadline itself counts as passed: with wake_at 5000, a now of 4999 resumes the sleep and
  // 5000 ends it. The resumed step keeps its recorded seq, so its commit names the same position
  // again.
  if (now < *r.wake_at) {
    pending_ = PendingStep{r.step_key, r.seq, StepKind::Sleep};
    return SleepBegin{SleepResumed{*pending_}};
  }
  return SleepBegin{SleepElapsed{*r.wake_at, r.step_key}};
}

Result<void> StepSequence::commit(const PendingStep& step) {
  if (pending_ && *pending_ == step) {
    pending_.reset();
    return {};
  }
  return std::unexpected(config_error(
      fmt::format("step '{}' of job {} was committed out of turn", shorten_step_key(step.step_key), job_id_)));
}

CoreError StepSequence::describe_recorded_step(std::size_t position, std::string_view step_key, StepKind kind) const {
  const RecordedStep& r = recorded_[position];
  StepMismatchTexts texts = step_mismatch_texts(r.step_key, r.kind, step_key, kind);
  return core_error::StepSequenceChanged{job_id_,
                                         position,
                                         step_key_window(recorded_keys(), position),
                                         step_key_window(begun_keys_, begun_keys_.empty() ? 0 : begun_keys_.size() - 1),
                                         std::move(texts.was),
                                         std::move(texts.now)};
}

std::vector<std::string> StepSequence::recorded_keys() const {
  std::vector<std::string> keys;
  keys.reserve(recorded_.size());
  for (const auto& r : recorded_) keys.push_back(r.step_key);
  return keys;
}

std::vector<std::string> StepSequence::unconsumed_keys() const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    if (!consumed_[i]) keys.push_back(recorded_[i].step_key);
  }
  return keys;
}

CoreError step_commit_refusal_error(std::string_view job_id, const std::optional<std::string>& text,
                                    std::optional<StepFailureKind> failure) {
  std::string message = text ? *text : fmt::format("a step commit for job {} was refused without saying why", job_id);
  switch (failure.value_or(StepFailureKind::Retryable)) {
    case StepFailureKind::Permanent:
      return core_error::StepRejected{std::move(message)};
    case StepFailureKind::Superseded:
      return core_error::ClaimLost{std::string(job_id)};
    case StepFailureKind::Retryable:
      return core_error::StepUnavailable{std::move(message)};
  }
  // Reached only by a value outside the enumerators, which is treated as retryable.
  return core_error::StepUnavailable{std::move(message)};
}

}  // namespace tarvok

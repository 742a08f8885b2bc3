#pragma once
// What a step store reads and writes: recorded steps, one step commit and the limits it is checked
// against; shared by the step session and every backend's step store.
#include <cstdint>
#include <optional>
#include <string>

#include "job/step_kind.hpp"
#include "json/writer.hpp"

namespace tarvok {

// One committed step as a store returns it; `seq` is its position, counted from 0.
struct RecordedStep {
  std::string job_id;
  std::string step_key;
  std::int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;          // run steps; empty bytes are present, not absent
  std::optional<std::int64_t> wake_at;  // sleep steps, Unix milliseconds
  std::int64_t created_at = 0;

  friend bool operator==(const RecordedStep&, const RecordedStep&) = default;
};

struct StepToCommit {
  std::string job_id;
  std::string step_key;
  std::optional<Bytes> result;  // run steps only
  std::int32_t seq = 0;
  StepKind kind = StepKind::Run;

  friend bool operator==(const StepToCommit&, const StepToCommit&) = default;
};
// The step layer's name for what it hands a store.
using StepCommitRequest = StepToCommit;

// The caller's limits; every check uses them clamped to kMax*, so no configuration goes past a cap.
struct StepLimits {
  std::uint64_t max_step_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_steps = 0;

  static constexpr std::uint64_t kMaxStepBytes = 1048576;
  static constexpr std::uint64_t kMaxTotalBytes = 67108864;
  static constexpr std::uint64_t kMaxSteps = 100000;

  StepLimits clamped() const;
};

// What the step layer opens every session with: 256 KiB per step, 4 MiB in all, 1000 steps.
inline constexpr StepLimits kDefaultStepLimits{262144, 4194304, 1000};

}  // namespace tarvok

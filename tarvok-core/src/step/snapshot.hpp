#pragma once
// The byte forms of recorded steps outside SQL: the step snapshot an executor receives with a job,
// the stored step document and the row that wraps it, and the reply of the step-commit script.
// Pure functions: no storage, no locks, no clock.
//
// Snapshot: the compact JSON array of the steps' SnapshotEntry records, a line feed, then the
// result bytes of every step that has one, back to back in step order ("[]\n" for no steps).
// Step row: the decimal created_at, a line feed, then the StepDoc JSON.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"

namespace tarvok {

Bytes encode_step_snapshot(std::span<const RecordedStep> steps);

// Every step gets `job_id`. Failures are StepUnavailable (no metadata line, an unreadable one, a
// result running past the end, bytes no step claims); nothing is returned partially. Positions are
// not checked here (opening a session does).
Result<std::vector<RecordedStep>> decode_step_snapshot(std::string_view job_id, std::span<const std::uint8_t> payload);

// The StepDoc of a commit: its key, kind and result with the given deadline. Fails (Json) only for
// a key that is not UTF-8, which no reader would take back.
Result<std::string> step_doc_json(const StepCommitRequest& commit, std::optional<std::int64_t> wake_at);

// One stored row back as the step at `seq`. A row without a line feed or with a bad timestamp is a
// Serialization error, a bad document the reader's Json error.
Result<RecordedStep> decode_step_row(std::string_view job_id, std::int32_t seq, std::string_view row);

// The error a refusing reply of the step-commit script stands for; `reply` is the script's list of
// texts, its first element the code. `limits` are the effective ones (caps already applied).
CoreError interpret_step_commit_reply(const StepCommitRequest& commit, const StepLimits& limits,
                                      std::span<const std::string> reply);

}  // namespace tarvok

#pragma once
// The durable-step commits, written once for both SQL backends over the connection-level
// interface `Db` (SqlDb, sql_common/sql_side.hpp). Each body runs inside the caller's write transaction, after the
// caller's fence has answered the job's namespace, so a commit either records the step for the attempt that holds the
// job or changes nothing.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace step_commit_detail {

inline CoreError divergence(const StepToCommit& step, std::string expected, std::string found) {
  return core_error::StepDivergence{step.job_id, step.seq, std::move(expected), std::move(found)};
}

inline CoreError limit_exceeded(const StepToCommit& step, std::string limit, std::uint64_t actual, std::uint64_t max) {
  return core_error::StepLimitExceeded{step.step_key, std::move(limit), actual, max};
}

inline std::string step_text(std::string_view kind, std::string_view key) {
  return fmt::format("a {} step '{}'", kind, key);
}

inline bool same_bytes(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  const Bytes empty;
  return (a ? *a : empty) == (b ? *b : empty);
}

// Rows already recorded for the job and their result bytes, after checking that the step takes
// the next free position with a key not used elsewhere and stays under the step count.
struct StepRows {
  std::int64_t count = 0;
  std::int64_t total_bytes = 0;
};

template <class Db>
Result<StepRows> check_new_step(typename Db::Connection& conn, const StepToCommit& step, const StepLimits& limits) {
  StepRows rows;
  rows.count = TRY(Db::count(conn, sql::count_steps_of_job(Db::kDialect, step.job_id)));
  auto sum = TRY(Db::template one<std::int64_t>(conn, sql::select_steps_total_bytes(Db::kDialect, step.job_id),
                                                [](auto& r) { return sql::read_steps_total_bytes(r); }));
  rows.total_bytes = sum.value_or(0);
  auto recorded = TRY(Db::template one<std::int32_t>(
      conn, sql::select_step_seq_by_key(Db::kDialect, step.job_id, step.step_key), [](auto& r) { return r.int4(); }));
  if (recorded) {
    return std::unexpected(divergence(step, "an unused step key",
                                      fmt::format("'{}', already committed at position {}", step.step_key, *recorded)));
  }
  if (step.seq != rows.count) {
    return std::unexpected(
        divergence(step, fmt::format("position {}", rows.count), fmt::format("position {}", step.seq)));
  }
  const auto next = static_cast<std::uint64_t>(rows.count) + 1;
  if (next > limits.max_steps) return std::unexpected(limit_exceeded(step, "step count", next, limits.max_steps));
  return rows;
}

template <class Db>
Result<void> insert_step_row(typename Db::Connection& conn, const StepToCommit& step,
                             const std::optional<std::string>& namespace_name, std::optional<std::int64_t> wake_at) {
  const sql::JobStepInsert row{new_uuid_v7(), step.job_id, namespace_name, step.step_key, step.seq,
                               step.kind,     step.result, wake_at,        now_ms()};
  TRY(Db::execute(conn, sql::insert_job_steps(Db::kDialect, row)));
  return {};
}

}  // namespace step_commit_detail

// Before any connection: StepLimitExceeded when the result alone is over the byte limit.
inline Result<void> check_step_result_size(const StepToCommit& step, const StepLimits& clamped) {
  const std::uint64_t length = step.result ? step.result->size() : 0;
  if (length > clamped.max_step_bytes) {
    return std::unexpected(step_commit_detail::limit_exceeded(step, "step bytes", length, clamped.max_step_bytes));
  }
  return {};
}

// Records a run step at its position: true when the same step with the same result was already
// recorded (a replay), false when written now; StepDivergence when the position holds another step
// or result, StepLimitExceeded over the limits. `limits` are already clamped.
template <class Db>
Result<bool> commit_step_tx(typename Db::Connection& conn, const StepToCommit& step,
                            const std::optional<std::string>& job_namespace, const StepLimits& limits) {
  using namespace step_commit_detail;
  const std::string_view kind = step_kind_name(step.kind);
  auto recorded = TRY(
      Db::template one<sql::StepResultAtSeq>(conn, sql::select_step_result_at_seq(Db::kDialect, step.job_id, step.seq),
                                             [](auto& r) { return sql::read_step_result_at_seq(r); }));
  if (recorded) {
    if (recorded->step_key == step.step_key && recorded->kind == kind) {
      if (same_bytes(recorded->result, step.result)) return true;
      return std::unexpected(divergence(step, fmt::format("the stored result of '{}'", recorded->step_key),
                                        "a different result for the same step"));
    }
    return std::unexpected(
        divergence(step, step_text(recorded->kind, recorded->step_key), step_text(kind, step.step_key)));
  }
  const StepRows rows = TRY(check_new_step<Db>(conn, step, limits));
  const std::uint64_t length = step.result ? step.result->size() : 0;
  const auto total = static_cast<std::uint64_t>(rows.total_bytes) + length;
  if (total > limits.max_total_bytes) {
    return std::unexpected(limit_exceeded(step, "total bytes", total, limits.max_total_bytes));
  }
  TRY(insert_step_row<Db>(conn, step, job_namespace, std::nullopt));
  return false;
}

// Records (or finds) a sleep step and parks the job as Pending until its wake time, its claim
// deleted: (whether it was recorded before, the wake time in force). ClaimLost when the job stopped
// running meanwhile; StepDivergence when the position holds another step.
template <class Db>
Result<std::pair<bool, std::int64_t>> commit_sleep_step_tx(typename Db::Connection& conn, const StepToCommit& step,
                                                           const std::optional<std::string>& job_namespace,
                                                           std::int64_t wake_at, const StepLimits& limits) {
  using namespace step_commit_detail;
  using Outcome = std::pair<bool, std::int64_t>;
  auto recorded =
      TRY(Db::template one<sql::StepWakeAtSeq>(conn, sql::select_step_wake_at_seq(Db::kDialect, step.job_id, step.seq),
                                               [](auto& r) { return sql::read_step_wake_at_seq(r); }));
  Outcome outcome{false, wake_at};
  if (recorded) {
    if (recorded->step_key != step.step_key || recorded->kind != "sleep") {
      return std::unexpected(
          divergence(step, step_text(recorded->kind, recorded->step_key), step_text("sleep", step.step_key)));
    }
    if (!recorded->wake_at) {
      return std::unexpected(
          divergence(step, "a sleep step with a deadline", fmt::format("'{}' with none", recorded->step_key)));
    }
    outcome = Outcome{true, *recorded->wake_at};
  } else {
    TRY(check_new_step<Db>(conn, step, limits));
    StepToCommit sleep = step;
    sleep.kind = StepKind::Sleep;
    sleep.result.reset();
    TRY(insert_step_row<Db>(conn, sleep, job_namespace, wake_at));
  }
  TRY(Db::execute(conn, sql::delete_execution_claims_by_job_grouped(Db::kDialect, step.job_id)));
  const sql::JobTransition parked{JobStatus::Pending, outcome.second, std::nullopt, std::nullopt, std::nullopt};
  if (TRY(Db::execute(conn, TRY(sql::update_jobs_transition(Db::kDialect, step.job_id, parked, JobStatus::Running)))) ==
      0) {
    return std::unexpected(core_error::ClaimLost{step.job_id});
  }
  return outcome;
}

}  // namespace tarvok

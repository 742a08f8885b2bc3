#include "storage/sqlite/steps.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
using sql::SqliteRowReader;

struct StepRows {
  std::int64_t count = 0;
  std::int64_t total_bytes = 0;
};

CoreError divergence(const StepToCommit& step, std::string expected, std::string found) {
  return core_error::StepDivergence{step.job_id, step.seq, std::move(expected), std::move(found)};
}

CoreError limit_exceeded(const StepToCommit& step, std::string limit, std::uint64_t actual, std::uint64_t max) {
  return core_error::StepLimitExceeded{step.step_key, std::move(limit), actual, max};
}

std::string step_text(std::string_view kind, std::string_view key) {
  return fmt::format("a {} step '{}'", kind, key);
}

Result<std::optional<std::string>> fence(SqliteConnection& conn, const StepToCommit& step, const std::string& owner,
                                         std::int32_t attempt, std::optional<std::int64_t> epoch,
                                         const std::optional<std::string>& namespace_name) {
  return sqlite_claim_fence_state(conn, ClaimIdentity{step.job_id, owner, attempt, epoch, namespace_name}, true);
}

Result<StepRows> sqlite_step_rows_for_job(SqliteConnection& conn, const std::string& job_id) {
  StepRows rows;
  rows.count = TRY(sqlite_query_count(conn, sql::count_steps_of_job(kDialect, job_id)));
  auto sum = TRY(sqlite_query_one<std::optional<std::int64_t>>(conn, sql::select_steps_total_bytes(kDialect, job_id),
                                                               [](SqliteRowReader& r) { return r.opt_int8(); }));
  rows.total_bytes = sum && *sum ? **sum : 0;
  return rows;
}

// The step must take the next free position with a key not used elsewhere.
Result<void> sqlite_next_step_position(SqliteConnection& conn, const StepToCommit& step, std::int64_t rows) {
  auto recorded =
      TRY(sqlite_query_one<std::int32_t>(conn, sql::select_step_seq_by_key(kDialect, step.job_id, step.step_key),
                                         [](SqliteRowReader& r) { return r.int4(); }));
  if (recorded) {
    return std::unexpected(divergence(step, "an unused step key",
                                      fmt::format("'{}', already committed at position {}", step.step_key, *recorded)));
  }
  if (step.seq != rows) {
    return std::unexpected(divergence(step, fmt::format("position {}", rows), fmt::format("position {}", step.seq)));
  }
  return {};
}

Result<void> sqlite_check_step_limits(std::int64_t rows, const StepToCommit& step, const StepLimits& limits) {
  const auto next = static_cast<std::uint64_t>(rows) + 1;
  if (next > limits.max_steps) return std::unexpected(limit_exceeded(step, "step count", next, limits.max_steps));
  return {};
}

Result<void> sqlite_insert_step_row(SqliteConnection& conn, const StepToCommit& step,
                                    const std::optional<std::string>& namespace_name,
                                    std::optional<std::int64_t> wake_at) {
  const sql::JobStepInsert row{new_uuid_v7(), step.job_id, namespace_name, step.step_key, step.seq,
                               step.kind,     step.result, wake_at,        now_ms()};
  TRY(sql::sqlite_execute(conn, sql::insert_job_steps(kDialect, row)));
  return {};
}

CoreError sqlite_sleep_without_deadline_divergence(const StepToCommit& step, std::string_view recorded_key) {
  return divergence(step, "a sleep step with a deadline", fmt::format("'{}' with none", recorded_key));
}

// Count, position and step-count checks of a step not recorded yet; the rows before it.
Result<StepRows> check_new_step(SqliteConnection& conn, const StepToCommit& step, const StepLimits& limits) {
  const StepRows rows = TRY(sqlite_step_rows_for_job(conn, step.job_id));
  TRY(sqlite_next_step_position(conn, step, rows.count));
  TRY(sqlite_check_step_limits(rows.count, step, limits));
  return rows;
}

bool same_bytes(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  const Bytes empty;
  return (a ? *a : empty) == (b ? *b : empty);
}

}  // namespace

Result<std::vector<StepSnapshot>> sqlite_load_job_steps(const SqliteStorage& storage, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_name) {
  auto rows = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<sql::JobStepRow>(conn, sql::select_steps_of_job(kDialect, job_id, namespace_name),
                                                   [](SqliteRowReader& r) { return sql::read_job_step_row(r); });
  }));
  return step_rows_to_snapshots(std::move(rows));
}

Result<bool> sqlite_commit_step(const SqliteStorage& storage, const StepToCommit& step, const std::string& owner,
                                std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                                const std::optional<std::string>& namespace_name) {
  const StepLimits max = limits.clamped();
  const std::uint64_t length = step.result ? step.result->size() : 0;
  if (length > max.max_step_bytes) {
    return std::unexpected(limit_exceeded(step, "step bytes", length, max.max_step_bytes));
  }
  const std::string_view kind = step_kind_name(step.kind);
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    const auto job_namespace = TRY(fence(conn, step, owner, attempt, epoch, namespace_name));
    auto recorded = TRY(
        sqlite_query_one<sql::StepResultAtSeq>(conn, sql::select_step_result_at_seq(kDialect, step.job_id, step.seq),
                                               [](SqliteRowReader& r) { return sql::read_step_result_at_seq(r); }));
    if (recorded) {
      if (recorded->step_key == step.step_key && recorded->kind == kind) {
        if (same_bytes(recorded->result, step.result)) return true;
        return std::unexpected(divergence(step, fmt::format("the stored result of '{}'", recorded->step_key),
                                          "a different result for the same step"));
      }
      return std::unexpected(
          divergence(step, step_text(recorded->kind, recorded->step_key), step_text(kind, step.step_key)));
    }
    const StepRows rows = TRY(check_new_step(conn, step, max));
    const auto total = static_cast<std::uint64_t>(rows.total_bytes) + length;
    if (total > max.max_total_bytes) {
      return std::unexpected(limit_exceeded(step, "total bytes", total, max.max_total_bytes));
    }
    TRY(sqlite_insert_step_row(conn, step, job_namespace, std::nullopt));
    return false;
  });
}

Result<std::pair<bool, std::int64_t>> sqlite_commit_sleep_step(const SqliteStorage& storage, const StepToCommit& step,
                                                               const std::string& owner, std::int32_t attempt,
                                                               std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                               const StepLimits& limits,
                                                               const std::optional<std::string>& namespace_name) {
  using Outcome = std::pair<bool, std::int64_t>;
  const StepLimits max = limits.clamped();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<Outcome> {
    const auto job_namespace = TRY(fence(conn, step, owner, attempt, epoch, namespace_name));
    auto recorded =
        TRY(sqlite_query_one<sql::StepWakeAtSeq>(conn, sql::select_step_wake_at_seq(kDialect, step.job_id, step.seq),
                                                 [](SqliteRowReader& r) { return sql::read_step_wake_at_seq(r); }));
    Outcome outcome{false, wake_at};
    if (recorded) {
      if (recorded->step_key != step.step_key || recorded->kind != "sleep") {
        return std::unexpected(
            divergence(step, step_text(recorded->kind, recorded->step_key), step_text("sleep", step.step_key)));
      }
      if (!recorded->wake_at)
        return std::unexpected(sqlite_sleep_without_deadline_divergence(step, recorded->step_key));
      outcome = Outcome{true, *recorded->wake_at};
    } else {
      TRY(check_new_step(conn, step, max));
      StepToCommit sleep = step;
      sleep.kind = StepKind::Sleep;
      sleep.result.reset();
      TRY(sqlite_insert_step_row(conn, sleep, job_namespace, wake_at));
    }
    // Park the job until the wake time; a job that stopped running meanwhile lost its claim.
    TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job_grouped(kDialect, step.job_id)));
    const sql::JobTransition parked{JobStatus::Pending, outcome.second, std::nullopt, std::nullopt, std::nullopt};
    if (TRY(sql::sqlite_execute(
            conn, TRY(sql::update_jobs_transition(kDialect, step.job_id, parked, JobStatus::Running)))) == 0) {
      return std::unexpected(core_error::ClaimLost{step.job_id});
    }
    return outcome;
  });
}

}  // namespace tarvok

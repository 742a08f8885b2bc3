#pragma once
// The statements of `job_steps` (the durable steps of a job): the step commit's reads and row
// insert, the snapshot read and the removal with the job. (The transition that parks a sleeping
// job is update_jobs_transition, jobs_write.hpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/step_kind.hpp"
#include "json/writer.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// ---- Rows --------------------------------------------------------------------------------------
// The row a step commit writes. result_len is derived from `result` (0 when absent).
struct JobStepInsert {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  std::int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;
  std::optional<std::int64_t> wake_at;  // sleep steps
  std::int64_t created_at = 0;
};

// A whole stored row, in column order; `kind` is the stored text.
struct JobStepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  std::int32_t seq = 0;
  std::string kind;
  std::optional<Bytes> result;
  std::int32_t result_len = 0;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  friend bool operator==(const JobStepRow&, const JobStepRow&) = default;
};

// (step_key, kind, result) of a run step's position, or (step_key, kind, wake_at) of a sleep's.
struct StepResultAtSeq {
  std::string step_key;
  std::string kind;
  std::optional<Bytes> result;

  friend bool operator==(const StepResultAtSeq&, const StepResultAtSeq&) = default;
};
struct StepWakeAtSeq {
  std::string step_key;
  std::string kind;
  std::optional<std::int64_t> wake_at;

  friend bool operator==(const StepWakeAtSeq&, const StepWakeAtSeq&) = default;
};

// ---- Pieces ------------------------------------------------------------------------------------
Sql job_steps_job_id_eq(std::string_view job_id);
Sql job_steps_seq_eq(std::int32_t seq);
Sql job_steps_step_key_eq(std::string_view step_key);
Sql job_steps_namespace_eq(std::string_view namespace_name);
Sql where_job_steps_job_and_seq(std::string_view job_id, std::int32_t seq);
Sql where_job_steps_job_and_key(std::string_view job_id, std::string_view step_key);
void and_job_steps_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name);
Sql order_job_steps_by_seq_asc();

// ---- Writes ------------------------------------------------------------------------------------
InsertRow job_steps_insert_row(const JobStepInsert& step);
Rendered insert_job_steps(SqlDialect dialect, const JobStepInsert& step);
Rendered delete_job_steps_by_job(SqlDialect dialect, std::string_view job_id);

// ---- Reads -------------------------------------------------------------------------------------
// sum(result_len) of the job's steps, LIMIT 1: one row, NULL when the job has none.
Rendered select_steps_total_bytes(SqlDialect dialect, std::string_view job_id);
// The position at which `step_key` is recorded for the job, LIMIT 1.
Rendered select_step_seq_by_key(SqlDialect dialect, std::string_view job_id, std::string_view step_key);
Rendered count_steps_of_job(SqlDialect dialect, std::string_view job_id);
Rendered select_step_result_at_seq(SqlDialect dialect, std::string_view job_id, std::int32_t seq);
Rendered select_step_wake_at_seq(SqlDialect dialect, std::string_view job_id, std::int32_t seq);
// Every step of the job in position order; only the namespace's steps when one is given.
Rendered select_steps_of_job(SqlDialect dialect, std::string_view job_id,
                             const std::optional<std::string>& namespace_name);

// ---- Row readers -------------------------------------------------------------------------------
template <class Reader>
Result<JobStepRow> read_job_step_row(Reader& r) {
  JobStepRow s;
  s.id = TRY(r.text());
  s.job_id = TRY(r.text());
  s.namespace_ = TRY(r.opt_text());
  s.step_key = TRY(r.text());
  s.seq = TRY(r.int4());
  s.kind = TRY(r.text());
  s.result = TRY(r.opt_bytes());
  s.result_len = TRY(r.int4());
  s.wake_at = TRY(r.opt_int8());
  s.created_at = TRY(r.int8());
  return s;
}

template <class Reader>
Result<StepResultAtSeq> read_step_result_at_seq(Reader& r) {
  StepResultAtSeq s;
  s.step_key = TRY(r.text());
  s.kind = TRY(r.text());
  s.result = TRY(r.opt_bytes());
  return s;
}

template <class Reader>
Result<StepWakeAtSeq> read_step_wake_at_seq(Reader& r) {
  StepWakeAtSeq s;
  s.step_key = TRY(r.text());
  s.kind = TRY(r.text());
  s.wake_at = TRY(r.opt_int8());
  return s;
}

// The total of select_steps_total_bytes, NULL read as 0.
template <class Reader>
Result<std::int64_t> read_steps_total_bytes(Reader& r) {
  return TRY(r.opt_int8()).value_or(0);
}

}  // namespace tarvok::sql

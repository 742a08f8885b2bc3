#pragma once
// Reading a job row by position, in the order of the job select lists, on either engine's row
// reader (SqliteRowReader or PgRowReader: the same calls, one per column).
//
//   jobs_select_job_row    26 columns  read_job_row
//   jobs_select_no_blobs   24 columns  read_job_row_no_blobs (payload empty, result absent)
//   archived_jobs lists    24 and 22   read_job_columns with live = false (has_deps false, no
//                                      debounce_key: the archive does not keep them)
#include <cstdint>

#include "job/core_error.hpp"
#include "job/job.hpp"

namespace tarvok::sql {

// A stored status code: the status of codes 0 to 5, Pending for any other code.
inline JobStatus job_status_from_stored(std::int64_t code) {
  return job_status_from_code(code).value_or(JobStatus::Pending);
}

// Which columns a job select list holds, beside the 22 that every one of them has.
struct JobColumns {
  bool blobs = true;  // payload after task_name, result after max_retries
  bool live = true;   // has_deps after namespace, debounce_key after has_deps (jobs, not archived_jobs)
};

template <class Reader>
Result<Job> read_job_columns(Reader& r, JobColumns shape) {
  Job job;
  job.id = TRY(r.text());
  job.queue = TRY(r.text());
  job.task_name = TRY(r.text());
  if (shape.blobs) job.payload = TRY(r.bytes());
  job.status = job_status_from_stored(TRY(r.int4()));
  job.priority = TRY(r.int4());
  job.created_at = TRY(r.int8());
  job.scheduled_at = TRY(r.int8());
  job.started_at = TRY(r.opt_int8());
  job.completed_at = TRY(r.opt_int8());
  job.retry_count = TRY(r.int4());
  job.max_retries = TRY(r.int4());
  if (shape.blobs) job.result = TRY(r.opt_bytes());
  job.error = TRY(r.opt_text());
  job.timeout_ms = TRY(r.int8());
  job.unique_key = TRY(r.opt_text());
  job.progress = TRY(r.opt_int4());
  job.metadata = TRY(r.opt_text());
  job.notes = TRY(r.opt_text());
  job.cancel_requested = TRY(r.int4()) != 0;
  job.expires_at = TRY(r.opt_int8());
  job.result_ttl_ms = TRY(r.opt_int8());
  job.namespace_ = TRY(r.opt_text());
  if (shape.live) {
    job.has_deps = TRY(r.boolean());
    job.debounce_key = TRY(r.opt_text());
  }
  job.enqueued_by = TRY(r.opt_text());
  return job;
}

// A row of jobs_select_job_row.
template <class Reader>
Result<Job> read_job_row(Reader& r) {
  return read_job_columns(r, JobColumns{});
}

// A row of jobs_select_no_blobs.
template <class Reader>
Result<Job> read_job_row_no_blobs(Reader& r) {
  return read_job_columns(r, JobColumns{.blobs = false});
}

}  // namespace tarvok::sql

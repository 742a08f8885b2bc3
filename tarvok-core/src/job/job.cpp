/*
 * Converts jobs to and from JSON, and statuses to and from their numeric codes and names. One
 * field table, kJobRecord, drives both encode_job_json and decode_job, so both directions use the
 * same member names and order. The status conversions rest on the enum value being the index into
 * kStatusNames.
 */
#include "job/job.hpp"

#include <array>

#include "json/record.hpp"

namespace tarvok {

namespace {

// Each name sits at the index equal to its JobStatus code, such as "Dead" at 4; the array's size
// is also the upper bound for valid codes.
constexpr std::array<std::string_view, 6> kStatusNames = {"Pending", "Running", "Complete",
                                                          "Failed",  "Dead",    "Cancelled"};

using json::field;
using json::Presence;

// `notes` and the three fields added after the first release read with defaults when missing,
// in the array form too, so older documents still read.
constexpr auto kJobRecord = json::record<Job>(
    "Job", field("id", &Job::id), field("queue", &Job::queue), field("task_name", &Job::task_name),
    field("payload", &Job::payload), field("status", &Job::status), field("priority", &Job::priority),
    field("created_at", &Job::created_at), field("scheduled_at", &Job::scheduled_at),
    field("started_at", &Job::started_at), field("completed_at", &Job::completed_at),
    field("retry_count", &Job::retry_count), field("max_retries", &Job::max_retries), field("result", &Job::result),
    field("error", &Job::error), field("timeout_ms", &Job::timeout_ms), field("unique_key", &Job::unique_key),
    field("progress", &Job::progress), field("metadata", &Job::metadata),
    field("notes", &Job::notes, Presence::Defaulted), field("cancel_requested", &Job::cancel_requested),
    field("expires_at", &Job::expires_at), field("result_ttl_ms", &Job::result_ttl_ms),
    field("namespace", &Job::namespace_), field("has_deps", &Job::has_deps, Presence::Defaulted),
    field("debounce_key", &Job::debounce_key, Presence::Defaulted),
    field("enqueued_by", &Job::enqueued_by, Presence::Defaulted));

// Counts the entries of the table above, so adding or dropping one stops the build until this
// number is changed too.
static_assert(decltype(kJobRecord)::kSize == 26);

}  // namespace

std::int32_t job_status_code(JobStatus s) {
  return static_cast<std::int32_t>(s);
}

std::optional<JobStatus> job_status_from_code(std::int64_t code) {
  // The range is tested on the full 64-bit value because the enum is one byte wide: 256 would
  // otherwise narrow to 0 and pass for Pending. Codes 0 to 5 are accepted, 6 gives nullopt.
  if (code < 0 || code >= static_cast<std::int64_t>(kStatusNames.size())) return std::nullopt;
  return static_cast<JobStatus>(code);
}

std::string_view job_status_name(JobStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

json::Status read_json(json::Reader& r, JobStatus& out) {
  auto index = json::read_unit_variant(r, kStatusNames);
  if (!index) return std::unexpected(std::move(index).error());
  // Reached only once a name has been matched, so a failed read leaves the caller's status as it
  // was.
  out = static_cast<JobStatus>(*index);
  return {};
}

void write_json(json::Writer& w, JobStatus s) {
  w.string(job_status_name(s));
}

std::string encode_job_json(const Job& job) {
  return json::encode_record(kJobRecord, job);
}

json::JsonResult<Job> decode_job(std::string_view text) {
  return json::decode_record(kJobRecord, text);
}

Job clone_job(const Job& job) {
  return job;
}

}  // namespace tarvok

/*
 * Reshapes requests, jobs and rows in memory, without touching a connection. Inputs are taken by
 * value, so strings and jobs can be moved out of them. The two functions that fill a map add to
 * what the caller already has in it, so several result sets can accumulate.
 */
#include "storage/sql_common/row_converters.hpp"

#include <fmt/format.h>

namespace tarvok {

std::vector<std::pair<Job, std::vector<std::string>>> new_jobs_from_requests(std::vector<EnqueueRequest> requests) {
  std::vector<std::pair<Job, std::vector<std::string>>> out;
  out.reserve(requests.size());
  for (EnqueueRequest& request : requests) {
    // Copied first because the request is moved from on the next line, where argument evaluation
    // order is unspecified.
    std::vector<std::string> depends_on = request.depends_on;
    out.emplace_back(new_job_from_request(std::move(request)), std::move(depends_on));
  }
  return out;
}

NewJobBatch new_job_batch_from_requests(std::vector<EnqueueRequest> requests) {
  NewJobBatch out;
  out.jobs.reserve(requests.size());
  out.depends_on.reserve(requests.size());
  for (EnqueueRequest& request : requests) {
    // One push to each vector per request keeps jobs[i] and depends_on[i] aligned, as
    // batch_dependencies_accepted requires.
    out.depends_on.push_back(request.depends_on);
    out.jobs.push_back(new_job_from_request(std::move(request)));
  }
  return out;
}

std::vector<std::pair<Job, std::string>> orphan_rows_to_jobs(std::vector<Job> jobs,
                                                             const std::map<std::string, std::string>& owners) {
  std::vector<std::pair<Job, std::string>> out;
  out.reserve(jobs.size());
  for (Job& job : jobs) {
    auto owner = owners.find(job.id);
    std::string worker = owner == owners.end() ? std::string() : owner->second;
    // The returned jobs carry no payload.
    job.payload.clear();
    out.emplace_back(std::move(job), std::move(worker));
  }
  return out;
}

void collect_string_pairs(std::vector<std::pair<std::string, std::string>> rows,
                          std::map<std::string, std::string>& out) {
  for (auto& [key, value] : rows) out.insert_or_assign(std::move(key), std::move(value));
}

void extend_map_from_rows(std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows,
                          std::map<std::string, std::int64_t>& out) {
  for (auto& [id, deadline] : rows) {
    // A null never erases: rows (a, 5), (a, null) leave a at 5.
    if (deadline) out.insert_or_assign(std::move(id), *deadline);
  }
}

std::optional<Job> next_unclaimed_candidate(std::vector<Job> candidates, const std::set<std::string>& claimed) {
  for (Job& job : candidates) {
    // The move avoids copying the job out of the local vector.
    if (!claimed.contains(job.id)) return std::move(job);
  }
  return std::nullopt;
}

}  // namespace tarvok

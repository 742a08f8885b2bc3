#pragma once
// Row shapes both SQL backends turn into records the same way, whatever engine read them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "job/periodic.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "util/clock.hpp"

namespace tarvok {

// Per request, the new job paired with a copy of the request's depends_on.
std::vector<std::pair<Job, std::vector<std::string>>> new_jobs_from_requests(std::vector<EnqueueRequest> requests);

// The new jobs of a batch and, in the same order, the depends_on lists of their requests.
struct NewJobBatch {
  std::vector<Job> jobs;
  std::vector<std::vector<std::string>> depends_on;
};
NewJobBatch new_job_batch_from_requests(std::vector<EnqueueRequest> requests);

// Whether every dependency of every job of the batch is accepted, all of them checked before
// anything is written: one on a job of the same batch (earlier or later) when the namespaces are
// equal, any other by `check(dependency_id, namespace)` -> Result<bool>. False at the first refusal.
template <class Check>
Result<bool> batch_dependencies_accepted(const NewJobBatch& batch, Check&& check) {
  const bool none = std::all_of(batch.depends_on.begin(), batch.depends_on.end(),
                                [](const std::vector<std::string>& d) { return d.empty(); });
  if (none) return true;
  std::map<std::string, std::optional<std::string>> batch_namespaces;
  for (const Job& job : batch.jobs) batch_namespaces.emplace(job.id, job.namespace_);
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
    const std::optional<std::string>& namespace_name = batch.jobs[i].namespace_;
    for (const std::string& dependency : batch.depends_on[i]) {
      auto in_batch = batch_namespaces.find(dependency);
      const bool accepted = in_batch != batch_namespaces.end() ? in_batch->second == namespace_name
                                                               : TRY(check(dependency, namespace_name));
      if (!accepted) return false;
    }
  }
  return true;
}

// Jobs of orphaned claims paired with the owner of each claim (empty text when `owners` has none).
std::vector<std::pair<Job, std::string>> orphan_rows_to_jobs(std::vector<Job> jobs,
                                                             const std::map<std::string, std::string>& owners);

// Rows of two texts into a map; a later row replaces an earlier one with the same key.
void collect_string_pairs(std::vector<std::pair<std::string, std::string>> rows,
                          std::map<std::string, std::string>& out);

// Rows (job id, optional deadline) into a map, rows without a deadline skipped.
void extend_map_from_rows(std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows,
                          std::map<std::string, std::int64_t>& out);

// The first candidate, in order, whose id is not in `claimed`.
std::optional<Job> next_unclaimed_candidate(std::vector<Job> candidates, const std::set<std::string>& claimed);

}  // namespace tarvok

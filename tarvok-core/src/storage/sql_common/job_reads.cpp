/*
 * Decides how the live and archive tables combine into one answer: which table a status belongs
 * to, which counter a count adds to, and how two result lists become one page. It runs no SQL and
 * keeps no state. The merges take their vectors by value, move the jobs into one vector, sort it
 * and cut it to the page.
 */
#include "storage/sql_common/job_reads.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace tarvok::job_reads {

bool status_is_live(std::int32_t code) {
  return code == job_status_code(JobStatus::Pending) || code == job_status_code(JobStatus::Running);
}

std::int64_t* stats_slot(QueueStats& stats, std::int32_t status) {
  switch (status) {
    case 0:
      return &stats.pending;
    case 1:
      return &stats.running;
    case 2:
      return &stats.completed;
    case 3:
      return &stats.failed;
    case 4:
      return &stats.dead;
    case 5:
      return &stats.cancelled;
    default:
      return nullptr;
  }
}

std::vector<Job> merged_offset_window(std::vector<Job> live, std::vector<Job> archived, std::int64_t limit,
                                      std::int64_t offset) {
  std::vector<Job> jobs = std::move(live);
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  // Clamped so the erase cannot run past the end: with 5 jobs and limit 1, offset 3 leaves the
  // fourth job and offset 9 leaves none.
  const auto skip = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(jobs.size())));
  jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(skip));
  if (static_cast<std::int64_t>(jobs.size()) > limit) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

std::vector<Job> merged_keyset_page(std::vector<Job> live, std::vector<Job> archived, std::int64_t limit) {
  std::vector<Job> jobs = std::move(live);
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    // The id breaks ties because the cursor is (created_at, id); without it a page boundary
    // between equal times could repeat or skip jobs.
    return a.id > b.id;
  });
  if (static_cast<std::int64_t>(jobs.size()) > limit) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

}  // namespace tarvok::job_reads

/*
 * Reshapes job records in memory without talking to Redis: it picks the wake times for a batch,
 * derives dead-letter forms of a job, and cuts sorted pages out of a job list.
 */
#include "storage/redis/records.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tarvok {

std::map<QueueChannel, std::vector<std::int64_t>> earliest_schedule_by_queue(const std::vector<Job>& jobs,
                                                                             std::int64_t now) {
  std::map<QueueChannel, std::set<std::int64_t>> times;
  for (const auto& job : jobs) times[QueueChannel{job.namespace_, job.queue}].insert(job.scheduled_at);
  std::map<QueueChannel, std::vector<std::int64_t>> wakes;
  for (auto& [channel, due] : times) {
    std::vector<std::int64_t>& out = wakes[channel];
    // A job due exactly at `now` counts as already due. With now 100 and times 50, 80, 100, 150,
    // 150 and 200, the set drops the repeat and the result is 50, 150, 200.
    auto later = due.upper_bound(now);
    if (later != due.begin()) out.push_back(*due.begin());
    out.insert(out.end(), later, due.end());
  }
  return wakes;
}

Job dead_letter_row_from_job(const Job& job, std::string reason, std::int64_t failed_at) {
  Job row = job;
  row.status = JobStatus::Dead;
  row.error = std::move(reason);
  row.completed_at = failed_at;
  return row;
}

DeadJobEntry dead_doc_into_entry(DeadJobEntry entry) {
  entry.job_metadata.reset();
  entry.enqueued_by.reset();
  return entry;
}

std::vector<Job> sort_and_page_jobs(std::vector<Job> jobs, const std::optional<ListCursor>& after, std::int64_t limit) {
  const auto before = [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  };
  std::stable_sort(jobs.begin(), jobs.end(), before);
  auto first = jobs.begin();
  if (after) {
    // Looks for the first job past the cursor's position, not for the cursor's own job, so paging
    // continues even when that job is gone.
    first = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) {
      return job.created_at < after->at || (job.created_at == after->at && job.id < after->id);
    });
  }
  const auto available = static_cast<std::int64_t>(jobs.end() - first);
  // A negative limit becomes 0 and a large one stops at what is left, so first + count stays
  // within the vector.
  const auto count = std::clamp<std::int64_t>(limit, 0, available);
  return std::vector<Job>(std::make_move_iterator(first), std::make_move_iterator(first + count));
}

}  // namespace tarvok

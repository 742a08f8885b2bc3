#pragma once
// Pure record builders of the Redis backend: the wakes of a batch enqueue, the archived form of a
// dead-lettered job, the listing form of a dead letter, and keyset pages of job listings. (The
// dead-letter entry itself comes from dead_job_entry_from_job, shared with the SQL backends.)
#include "storage/redis/backend_only.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "job/job_error.hpp"
#include "storage/sql_common/list_cursor.hpp"

namespace tarvok {

struct QueueChannel {
  std::optional<std::string> namespace_;
  std::string queue;

  friend auto operator<=>(const QueueChannel&, const QueueChannel&) = default;
};

// Per (namespace, queue) of the batch, the times to publish: the earliest due time when some job is
// already due (one wake stands for all of them), then each distinct later due time, ascending.
std::map<QueueChannel, std::vector<std::int64_t>> earliest_schedule_by_queue(const std::vector<Job>& jobs,
                                                                             std::int64_t now);

// The archived document of a dead-lettered job: status Dead, error `reason`, completed_at failed_at.
Job dead_letter_row_from_job(const Job& job, std::string reason, std::int64_t failed_at);

// A dead letter as listings return it: without job_metadata and enqueued_by.
DeadJobEntry dead_doc_into_entry(DeadJobEntry entry);

// The jobs in listing order (created_at descending, then id descending by bytes; a stable sort),
// strictly after `after` when given, at most max(limit, 0) of them.
std::vector<Job> sort_and_page_jobs(std::vector<Job> jobs, const std::optional<ListCursor>& after, std::int64_t limit);

}  // namespace tarvok

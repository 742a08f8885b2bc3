#pragma once
// Job listings on Redis. The candidates of a job listing are one index's ids (a status set, or
// jobs:all then archived:all), filtered, sorted and paged as if every candidate were loaded; the
// archived ones are read in creation order from the created-order indexes (archive_index.hpp) and
// the live ones in creation order from jobs:all, each only as far as the page needs. A live
// status, task or queue narrows the live walk to its set: a small set is placed whole by its
// jobs:all scores, a larger one tested id by id (SMISMEMBER) as jobs:all is walked, so only the
// page's documents are read. A keyspace whose indexes cannot answer (for a live status: whose live
// status sets do not add up to jobs:all) loads every candidate document. The archived listings
// let the server page archived:all. Listed jobs carry an empty payload and no result. A candidate whose document
// is gone is skipped; a document that does not decode fails the whole listing.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/connection.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sql_common/list_cursor.hpp"

namespace tarvok {

// At most max(limit, 0) members of the sorted set `key`, highest score first, strictly after the
// cursor (score, member) in that order. A cursor member that is gone continues with the members of
// its score that sort below it by bytes, then with lower scores, so no survivor repeats or is
// skipped.
Result<std::vector<std::string>> redis_page_by_score(RedisConnection& conn, const std::string& key,
                                                     const std::optional<ListCursor>& after, std::int64_t limit);

// The live (respectively archived) documents of `ids`, in listed form and id order; missing ones
// are skipped.
Result<std::vector<Job>> redis_load_listed_jobs(const RedisBackend& backend, RedisConnection& conn,
                                                const std::vector<std::string>& ids);
Result<std::vector<Job>> redis_load_listed_archived_jobs(const RedisBackend& backend, RedisConnection& conn,
                                                         const std::vector<std::string>& ids);

// Every live job, then every archived job, in listed form (the namespace forms of the statistics).
Result<std::vector<Job>> redis_load_all_listed_jobs(const RedisBackend& backend, RedisConnection& conn);

// The jobs matching every given filter (the document's status, queue and task equal; metadata and
// error present and containing the needle, an empty needle included; created_at within both
// inclusive bounds; the namespace present and equal), newest created first, jobs created at the same
// time in candidate order (an archived status set's ids taken in descending order); the page
// [max(offset, 0), + max(limit, 0)).
Result<std::vector<Job>> redis_list_jobs(const RedisBackend& backend, const JobListFilter& filter, std::int64_t limit,
                                         std::int64_t offset);

// The same filter in keyset order (created_at, then id, both descending), strictly after `after`.
Result<std::vector<Job>> redis_list_jobs_after(const RedisBackend& backend, const JobListFilter& filter,
                                               std::int64_t limit, const std::optional<JobListCursor>& after);

// Archived jobs, latest archive time first, of the namespace when given.
Result<std::vector<Job>> redis_list_archived(const RedisBackend& backend, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& ns);

// The keyset form: after the cursor (completed_at, or created_at without one; id). With a
// namespace it reads page after page until `limit` jobs of the namespace are found or the index
// ends.
Result<std::vector<Job>> redis_list_archived_after(const RedisBackend& backend, std::int64_t limit,
                                                   const std::optional<JobListCursor>& after,
                                                   const std::optional<std::string>& ns);

}  // namespace tarvok

#pragma once
// The indexes that let history be read in creation order without loading it: for every archived
// job its id in archived:by_created and in archived:by_created:status:<n>, :queue:<q>, :task:<t>
// and :queue_status:<n>:<q> (sorted sets scored by created_at, so ZREVRANGEBYSCORE gives created_at
// then id, both descending), and every queue name that ever held a job in the set queues:names.
//
// A keyspace written before these indexes existed is filled once, lazily, by the first read that
// needs them: in batches of 500, each committed with its resume cursor, so an interrupted fill goes
// on where it stopped and two processes filling at once only repeat work; a marker key says when a
// fill is through. A keyspace opened empty is marked through at once.
#include "storage/redis/backend_only.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

std::string archived_by_created_key(const RedisBackend& backend);
std::string archived_by_created_status_key(const RedisBackend& backend, std::int32_t status_code);
std::string archived_by_created_queue_key(const RedisBackend& backend, std::string_view queue);
std::string archived_by_created_task_key(const RedisBackend& backend, std::string_view task_name);
std::string archived_by_created_queue_status_key(const RedisBackend& backend, std::int32_t status_code,
                                                 std::string_view queue);
std::string queue_names_key(const RedisBackend& backend);
// archived:by_ns:backfilled, the marker of the namespace index's fill (retention.hpp).
std::string archived_namespace_fill_marker(const RedisBackend& backend);

// The index writes of archiving `job`, gathered into `writes` (reply-ignored).
void archive_index_commands(const RedisBackend& backend, RedisCommandGroups& writes, const Job& job);
// The index removals of purging the archived `job` (reply-ignored); its queue name stays.
void archive_unindex_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job);

// Marks these fills and that of the archived namespace index through when the keyspace holds no
// live and no archived job.
Result<void> redis_mark_fresh_history_indexes(const RedisBackend& backend, RedisConnection& conn);

// Whether the created-order index `index` can answer for the archived jobs: its fill is through
// (the fill is run to its end first when it is not), it holds as many ids as archived:all and, when
// given, as many as the set `counterpart` of the same jobs. A writer that archives or purges
// without these indexes (an older version) makes the counts differ, and the caller then reads the
// documents instead. The counts are read in one MULTI, so an archive move is seen whole.
Result<bool> redis_archive_index_ready(const RedisBackend& backend, RedisConnection& conn, const std::string& index,
                                       const std::optional<std::string>& counterpart);

// The queue's archived Complete, Failed, Dead and Cancelled counts, in that order, from the
// queue-status indexes, read in one MULTI; nullopt when their fill is not through (it is not run
// here: the dispatcher reads these counts) or when the queue's index does not hold as many ids as
// archived:by_queue:<q>, or the whole index as many as archived:all.
Result<std::optional<std::array<std::int64_t, 4>>> redis_indexed_archived_queue_counts(const RedisBackend& backend,
                                                                                       RedisConnection& conn,
                                                                                       const std::string& queue);

// The names in queues:names, after running its fill (a SCAN of jobs:by_queue:* and
// archived:by_queue:*) to its end when it is not through.
Result<std::vector<std::string>> redis_known_queue_names(const RedisBackend& backend, RedisConnection& conn);

}  // namespace tarvok

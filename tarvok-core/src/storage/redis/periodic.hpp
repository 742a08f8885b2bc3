#pragma once
// Periodic tasks on Redis: one PeriodicEntry document per task at periodic:<namespace segment>:<name>,
// and the sorted set periodic:due of the enabled tasks' keys scored by next_run. Every write of a
// task goes through a WATCH on its key and one MULTI/EXEC with its due entry, so the document and
// the index change together and concurrent writers of one task (a pause racing the scheduler's
// advance) never undo each other.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// A new task as given; a re-registration keeps the stored enabled flag and last_run, and the stored
// next_run unless the cron expression or the zone changed. A task with kwargs is refused before
// anything is sent. An undecodable stored document is the Redis error "malformed periodic task
// document".
Result<void> redis_register_periodic(const RedisBackend& backend, const PeriodicEntry& entry);
// The tasks of exactly that namespace (none: the default namespace only), in SCAN order; a document
// stored under a key that is not its own is left out; an undecodable one is a Json error.
Result<std::vector<PeriodicEntry>> redis_list_periodic(const RedisBackend& backend,
                                                       const std::optional<std::string>& ns);
// True when a task document was deleted (its due entry goes with it).
Result<bool> redis_delete_periodic(const RedisBackend& backend, const std::optional<std::string>& ns,
                                   const std::string& name);
// Pause (false) or resume (true); a resumed task is due again at its stored next_run. False when
// there is no such task.
Result<bool> redis_set_periodic_enabled(const RedisBackend& backend, const std::optional<std::string>& ns,
                                        const std::string& name, bool enabled);
// Enabled tasks with next_run <= now, in next_run order; of every namespace when `ns` is none, else
// of that one. Index members outside this keyspace's periodic keys are removed from the index;
// members whose document is gone are skipped and stay.
Result<std::vector<PeriodicEntry>> redis_due_periodic_tasks(const RedisBackend& backend, std::int64_t now,
                                                            const std::optional<std::string>& ns);
// Sets last_run and next_run while the stored next_run is still `expected_next_run` (the one the
// caller saw due); true when this call advanced it, so of two schedulers firing one slot only one
// wins. A task paused meanwhile stays out of the due index; a missing task answers false.
Result<bool> redis_advance_periodic(const RedisBackend& backend, const std::optional<std::string>& ns,
                                    const std::string& name, std::int64_t last_run, std::int64_t next_run,
                                    std::int64_t expected_next_run);

}  // namespace tarvok

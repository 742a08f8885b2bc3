#pragma once
// Optimistic read-modify-write on Redis: WATCH a key, read, decide what to write, and commit it in
// one MULTI/EXEC that fails when the key changed since the WATCH, then start over on the fresh
// state. Writers of one key serialize this way without a lock: none of them overwrites what
// another committed after it read.
#include "storage/redis/backend_only.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"

namespace tarvok {

// Given the replies of the reads, the transaction to commit (built with RedisPipeline::transaction)
// or nullopt to write nothing; an error ends the update with it.
using WatchedDecision = std::function<Result<std::optional<RedisPipeline>>(std::vector<RedisReply>& replies)>;

// WATCH `key`, run `reads` (a plain pipeline), call `decide`, commit its transaction; repeats from
// the WATCH while the commit is aborted by a change of `key`, with no bound (each repeat means
// another writer made progress). Returns once a transaction committed or `decide` wrote nothing;
// the decision of the last pass is the one that counts. The connection never goes back to its pool
// with a WATCH on it: UNWATCH follows every pass that does not end in EXEC; when that UNWATCH fails
// after an earlier failure, it is logged at debug level and the first failure is returned.
Result<void> redis_watched_update(RedisConnection& conn, const std::string& key, const RedisPipeline& reads,
                                  const WatchedDecision& decide);

}  // namespace tarvok

/*
 * Loops over WATCH, reads, decision and commit on the caller's connection; only an aborted commit
 * goes round again, while other failures up to the commit leave through one lambda that clears the
 * WATCH and passes on the first error.
 */
#include "storage/redis/watched.hpp"

#include "storage/redis/backend_constants.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {
using redis_backend::kLogTarget;
}  // namespace

Result<void> redis_watched_update(RedisConnection& conn, const std::string& key, const RedisPipeline& reads,
                                  const WatchedDecision& decide) {
  const auto unwatch_after = [&](CoreError first) -> std::unexpected<CoreError> {
    // A broken connection cannot carry the UNWATCH, so it is not attempted there.
    if (!conn.broken()) {
      if (auto unwatched = conn.run_command(RedisCommand{"UNWATCH"}); !unwatched) {
        logf(LogLevel::Debug, kLogTarget, "redis UNWATCH after a failed transaction: {}", unwatched.error().display());
      }
    }
    return std::unexpected(std::move(first));
  };
  for (;;) {
    if (auto watched = conn.run_command(RedisCommand{"WATCH", key}); !watched) return unwatch_after(watched.error());
    auto replies = conn.run_pipeline(reads);
    if (!replies) return unwatch_after(replies.error());
    auto write = decide(*replies);
    if (!write) return unwatch_after(std::move(write).error());
    if (!*write) {
      // Nothing failed before this point, so a failing UNWATCH is itself the error to return, not
      // just a log line.
      if (auto unwatched = conn.run_command(RedisCommand{"UNWATCH"}); !unwatched) {
        return std::unexpected(CoreError(unwatched.error()));
      }
      return {};
    }
    auto committed = conn.run_pipeline(**write);
    if (committed) return {};  // EXEC ended the WATCH
    if (committed.error().kind != RedisErrorKind::Aborted) return unwatch_after(committed.error());
  }
}

}  // namespace tarvok

#pragma once
// The Redis backend record: one keyspace (every key under one prefix) behind a fork-aware pool of
// connections. Copies share the pool, the quota cache and the wake-refusal flag.
#include "storage/redis/backend_only.hpp"

#include <atomic>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/pool.hpp"
#include "storage/process_state.hpp"

namespace tarvok {

struct RedisBackend {
  std::string key_prefix;  // ends in ':'
  std::shared_ptr<RedisPool> pool;
  std::shared_ptr<QuotaCache> quota_cache;
  // Set by the first wake PUBLISH the server refused, so that refusal is logged at warning once.
  std::shared_ptr<std::atomic<bool>> wake_refused;
};

// Reads the URL, opens and PINGs one connection (which becomes the pool's first idle one), then,
// once per keyspace, fills the namespace index jobs:by_ns:<segment> from jobs:all and marks it with
// jobs:by_ns:backfilled, and marks the history indexes filled when the keyspace holds no job. Config errors: a prefix
// that does not end in ':', "Redis connection error:
// {}" (URL, connect, login), "Redis ping failed: {}"; the fill's Redis error, or the decoder's error
// of a job document that does not decode. A failed open leaves no connection open.
Result<RedisBackend> open_redis_backend(std::string_view url, std::string key_prefix, RedisPoolOptions options = {});

// A guard over a pooled connection; StepUnavailable "Redis connection error: {}" when none opens.
Result<RedisConnection> checkout_redis_connection(const RedisBackend& backend);

// The key `parts` build under the backend's prefix.
std::string redis_key(const RedisBackend& backend, std::initializer_list<std::string_view> parts);

// GET job:<id> decoded; nullopt when absent; the decoder's error for a document that does not
// decode; the Redis error of a failed GET.
Result<std::optional<Job>> redis_load_job_doc(const RedisBackend& backend, RedisConnection& conn,
                                              std::string_view job_id);

}  // namespace tarvok

/*
 * Opens the backend over a connection pool and brings the keyspace's indexes up to date before
 * handing it out. The prefix is checked before a pool is opened, and the index steps then run on
 * one borrowed connection, so an error in either fails the open. The key and document helpers
 * below serve that fill as well as the other storage sources.
 */
#include "storage/redis/backend.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "storage/redis/archive_index.hpp"
#include "storage/redis/keys.hpp"

namespace tarvok {

namespace {

constexpr std::int64_t kFillPage = 500;

// One pass over jobs:all, ZSCAN page by page, each page's SADDs in one pipeline; the marker only
// after the whole scan, so an interrupted fill starts again on the next open.
Result<void> fill_namespace_index(const RedisBackend& backend, RedisConnection& conn) {
  const std::string marker = redis_key(backend, {"jobs:by_ns:backfilled"});
  auto present = TRY(conn.run_command(RedisCommand{"GET", marker}));
  if (!present.is_nil()) return {};
  const std::string all = redis_key(backend, {"jobs:all"});
  std::string cursor = "0";
  // "0" both starts a ZSCAN and signals its end, so the test has to come after the first page.
  do {
    RedisCommand scan{"ZSCAN", all, cursor};
    scan.arg("COUNT").arg(kFillPage);
    auto page = TRY(conn.run_command(scan));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"ZSCAN did not answer a cursor and a page"});
    }
    cursor = page.elements[0].text;
    RedisPipeline adds;
    const auto& members = page.elements[1].elements;
    // The page alternates member and score; the scores do not matter here.
    for (std::size_t i = 0; i < members.size(); i += 2) {
      const std::string& id = members[i].text;
      auto job = TRY(redis_load_job_doc(backend, conn, id));
      // An id in jobs:all without a live document has no namespace to file it under, so it is
      // skipped; a document that does not decode ends the fill with an error.
      if (!job) continue;
      // SADD ignores a member already present, so an id that ZSCAN returns twice, or a fill that
      // starts over, leaves the index the same.
      adds.add(RedisCommand{"SADD", namespace_index_key(backend.key_prefix, job->namespace_), id});
    }
    // A page may add nothing while the cursor is still not "0"; the scan then simply goes on.
    if (!adds.empty()) TRY(conn.run_pipeline(adds));
  } while (cursor != "0");
  TRY(conn.run_command(RedisCommand{"SET", marker, "1"}));
  return {};
}

}  // namespace

Result<RedisBackend> open_redis_backend(std::string_view url, std::string key_prefix, RedisPoolOptions options) {
  if (!key_prefix.ends_with(':')) {
    return std::unexpected(config_error(fmt::format("redis key prefix '{}' must end in ':'", key_prefix)));
  }
  std::shared_ptr<RedisPool> pool = TRY(open_redis_pool(url, std::move(options)));
  RedisBackend backend{std::move(key_prefix), std::move(pool), std::make_shared<QuotaCache>(),
                       std::make_shared<std::atomic<bool>>(false)};
  {
    RedisConnection conn = TRY(checkout_redis_connection(backend));
    TRY(fill_namespace_index(backend, conn));
    TRY(redis_mark_fresh_history_indexes(backend, conn));
  }
  return backend;
}

Result<RedisConnection> checkout_redis_connection(const RedisBackend& backend) {
  return checkout_redis_connection(backend.pool);
}

std::string redis_key(const RedisBackend& backend, std::initializer_list<std::string_view> parts) {
  return redis_key(backend.key_prefix, parts);
}

Result<std::optional<Job>> redis_load_job_doc(const RedisBackend& backend, RedisConnection& conn,
                                              std::string_view job_id) {
  auto doc = TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"job", job_id})}));
  if (doc.is_nil()) return std::optional<Job>();
  if (doc.as_text() == nullptr) return std::unexpected(core_error::Redis{"GET of a job document answered no text"});
  return std::optional<Job>(TRY(decode_job(doc.text)));
}

}  // namespace tarvok

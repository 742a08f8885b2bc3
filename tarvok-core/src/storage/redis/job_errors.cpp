#include "storage/redis/job_errors.hpp"

#include <algorithm>
#include <utility>

#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kScanCount = "100";

Result<std::vector<std::string>> texts_of(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{std::string(command) + " answered an unexpected reply"});
  }
  std::vector<std::string> texts;
  texts.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr) {
      return std::unexpected(core_error::Redis{std::string(command) + " answered an unexpected reply"});
    }
    texts.push_back(element.text);
  }
  return texts;
}

// Every key of the prefix's job_errors: family. The MATCH pattern escapes the prefix's glob
// characters, and a key that does not start with the family's prefix is dropped all the same.
Result<std::vector<std::string>> job_error_keys(const RedisBackend& backend, RedisConnection& conn) {
  const std::string family = redis_key(backend, {"job_errors", ""});
  const std::string pattern = redis_glob_escape(family) + "*";
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto page = TRY(conn.run_command(RedisCommand{"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"SCAN did not answer a cursor and a page"});
    }
    cursor = page.elements[0].text;
    for (std::string& key : TRY(texts_of(page.elements[1], "SCAN"))) {
      if (key.starts_with(family)) keys.push_back(std::move(key));
    }
  } while (cursor != "0");
  return keys;
}

struct ListSplit {
  std::vector<std::string> survivors;  // as read, in list order
  std::uint64_t removed = 0;           // decodable records older than the cut-off
  bool rewrite = false;                // something (old or undecodable) must go
};

ListSplit split_list(const std::vector<std::string>& elements, std::int64_t cutoff) {
  ListSplit split;
  for (const std::string& text : elements) {
    auto record = decode_job_error(text);
    if (!record) {
      split.rewrite = true;
    } else if (record->failed_at < cutoff) {
      ++split.removed;
      split.rewrite = true;
    } else {
      split.survivors.push_back(text);
    }
  }
  return split;
}

Result<std::vector<std::string>> list_elements(RedisConnection& conn, const std::string& key) {
  auto reply = TRY(conn.run_command(RedisCommand{"LRANGE", key, "0", "-1"}));
  return texts_of(reply, "LRANGE");
}

}  // namespace

Result<void> redis_record_job_error(const RedisBackend& backend, const std::string& job_id, std::int32_t attempt,
                                    const std::string& error, const std::optional<std::string>& ns) {
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return {};
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const JobError record{
      .id = new_uuid_v7(), .job_id = job_id, .attempt = attempt, .error = error, .failed_at = now_ms()};
  TRY(conn.run_command(
      RedisCommand{"RPUSH", redis_key(backend, {"job_errors", job_id}), encode_job_error_json(record)}));
  return {};
}

Result<std::vector<JobError>> redis_get_job_errors(const RedisBackend& backend, const std::string& job_id,
                                                   const std::optional<std::string>& ns) {
  std::vector<JobError> records;
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return records;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  for (const std::string& text : TRY(list_elements(conn, redis_key(backend, {"job_errors", job_id})))) {
    records.push_back(TRY(decode_job_error(text)));
  }
  std::ranges::stable_sort(records, {}, &JobError::attempt);
  return records;
}

Result<std::uint64_t> redis_purge_job_errors(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::uint64_t total = 0;
  for (const std::string& key : TRY(job_error_keys(backend, conn))) {
    std::uint64_t removed = 0;
    const bool rewritten =
        TRY(redis_commit_watched(conn, "job error list", [&]() -> Result<std::optional<RedisPipeline>> {
          TRY(redis_watch(conn, {key}));
          ListSplit split = split_list(TRY(list_elements(conn, key)), cutoff);
          if (!split.rewrite) return std::nullopt;
          removed = split.removed;
          RedisPipeline tx = RedisPipeline::transaction();
          tx.add_ignored(RedisCommand{"DEL", key});
          if (!split.survivors.empty()) {
            RedisCommand push{"RPUSH", key};
            for (const std::string& text : split.survivors) push.arg(text);
            tx.add_ignored(push);
          }
          return std::optional<RedisPipeline>(std::move(tx));
        }));
    if (rewritten) total += removed;
  }
  return total;
}

Result<std::uint64_t> redis_count_job_errors_before(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::uint64_t total = 0;
  for (const std::string& key : TRY(job_error_keys(backend, conn))) {
    total += split_list(TRY(list_elements(conn, key)), cutoff).removed;
  }
  return total;
}

}  // namespace tarvok

/*
 * Failure records live in one Redis list per job: recording pushes an encoded document to the
 * tail, reading decodes the whole list and sorts it by attempt. The purge and the count both walk
 * the job_errors: keys with SCAN and read each list in full, since a record's age stands only
 * inside its document. Each public call checks out its own connection and shares nothing in memory
 * with the others. No transaction spans a call, so the purge relies on removing exact texts.
 */
#include "storage/redis/job_errors.hpp"

#include <algorithm>
#include <utility>

#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

// COUNT is only a hint to SCAN: a page may hold more keys, fewer or none, so the page size never
// tells whether the scan is done.
constexpr std::string_view kScanCount = "100";

// Serves both SCAN pages and LRANGE replies; `command` only names the source in the error. One
// element that is not text fails the whole reply, so the caller never works on a partial list.
Result<std::vector<std::string>> job_error_texts_of(const RedisReply& reply, std::string_view command) {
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
  // The empty last part makes the key end in a colon: prefix "p:" gives "p:job_errors:", which no
  // longer matches a key such as "p:job_errors_x".
  const std::string family = redis_key(backend, {"job_errors", ""});
  const std::string pattern = redis_glob_escape(family) + "*";
  std::vector<std::string> keys;
  std::string cursor = "0";
  // "0" both starts a scan and marks its end, so the cursor may only be tested after the first
  // page. An empty page with another cursor is not the end.
  do {
    auto page = TRY(conn.run_command(RedisCommand{"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"SCAN did not answer a cursor and a page"});
    }
    cursor = page.elements[0].text;
    for (std::string& key : TRY(job_error_texts_of(page.elements[1], "SCAN"))) {
      if (key.starts_with(family)) keys.push_back(std::move(key));
    }
  } while (cursor != "0");
  return keys;
}

// The decodable records failed before the cut-off.
std::uint64_t old_records(const std::vector<std::string>& elements, std::int64_t cutoff) {
  std::uint64_t old = 0;
  for (const std::string& text : elements) {
    auto record = decode_job_error(text);
    // Strictly below, the counterpart of the purge's >= test: a record failed exactly at the
    // cut-off is neither counted here nor removed there.
    if (record && record->failed_at < cutoff) ++old;
  }
  return old;
}

Result<std::vector<std::string>> list_elements(RedisConnection& conn, const std::string& key) {
  auto reply = TRY(conn.run_command(RedisCommand{"LRANGE", key, "0", "-1"}));
  return job_error_texts_of(reply, "LRANGE");
}

}  // namespace

Result<void> redis_record_job_error(const RedisBackend& backend, const std::string& job_id, std::int32_t attempt,
                                    const std::string& error, const std::optional<std::string>& ns) {
  // The lookup uses a connection of its own and gives it up before the checkout below, so this
  // call never holds two at once. Without `ns` the job's existence is not checked and the record
  // is written regardless.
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
  // Stability keeps the list order inside one attempt: attempts recorded as 2, 1a, 1b come out as
  // 1a, 1b, 2.
  std::ranges::stable_sort(records, {}, &JobError::attempt);
  return records;
}

Result<std::uint64_t> redis_purge_job_errors(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::uint64_t total = 0;
  for (const std::string& key : TRY(job_error_keys(backend, conn))) {
    // Each record's text is unique (its id), so removing the texts read, one LREM each, never
    // touches a record pushed after the read.
    RedisPipeline pipeline;
    // Runs parallel to the pipeline: entry i says whether command i removes a decodable record.
    // With cut-off 1000 and records failed at 999 and 1000 plus one undecodable text, two LREM are
    // queued, `counted` is {true, false} and the total grows by 1.
    std::vector<bool> counted;
    for (const std::string& text : TRY(list_elements(conn, key))) {
      auto record = decode_job_error(text);
      if (record && record->failed_at >= cutoff) continue;
      pipeline.add(RedisCommand{"LREM", key, "1", text});
      counted.push_back(record.has_value());
    }
    if (pipeline.empty()) continue;
    const auto replies = TRY(conn.run_pipeline(pipeline));
    for (std::size_t i = 0; i < replies.size() && i < counted.size(); ++i) {
      // A reply of 0 means the text was already gone, for example through a concurrent purge, so
      // it is not counted as removed here.
      if (counted[i] && replies[i].as_integer().value_or(0) > 0) ++total;
    }
  }
  return total;
}

Result<std::uint64_t> redis_count_job_errors_before(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::uint64_t total = 0;
  for (const std::string& key : TRY(job_error_keys(backend, conn))) {
    total += old_records(TRY(list_elements(conn, key)), cutoff);
  }
  return total;
}

}  // namespace tarvok

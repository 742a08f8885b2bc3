/*
 * Stores each task log line as its own document and indexes its id by log time in two sorted sets,
 * one per job and one for all lines. Queries read ids from a sorted set first and then fetch the
 * documents, skipping ids whose document is gone. Purging and counting work on the set of all
 * lines, and purging also clears the matching job entries.
 */
#include "storage/redis/task_logs.hpp"

#include <algorithm>
#include <utility>

#include "storage/redis/replies.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

// The filtered query and the purge take this many ids per round, and both treat a shorter round as
// the last one.
constexpr std::int64_t kLogBatch = 500;

// Without a namespace every line passes; with one, a line stored without a namespace is rejected.
bool in_namespace(const LogEntry& line, const std::optional<std::string>& ns) {
  return !ns || line.namespace_ == ns;
}

// Lines are returned without their namespace.
void keep_line(std::vector<LogEntry>& lines, LogEntry& line) {
  // This clears the field in_namespace compares, so the filter has to run before a line is kept.
  line.namespace_.reset();
  lines.push_back(std::move(line));
}

// The line a GET answered; nullopt when it is gone.
Result<std::optional<LogEntry>> line_of(const RedisReply& doc) {
  // Nil is a normal outcome, because a line can be purged between reading its id and fetching it;
  // any other reply without text is an error.
  if (doc.is_nil()) return std::optional<LogEntry>();
  if (doc.as_text() == nullptr) return std::unexpected(core_error::Redis{"GET of a log line answered no text"});
  return std::optional<LogEntry>(TRY(decode_log_entry(doc.text)));
}

Result<std::optional<LogEntry>> load_line(const RedisBackend& backend, RedisConnection& conn, const std::string& id) {
  return line_of(TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"log", id})})));
}

// Walks from the highest score down to `since`, inclusive. `page` is an offset and a count;
// without it all matching ids are returned.
Result<std::vector<std::string>> newest_ids(const RedisBackend& backend, RedisConnection& conn, std::int64_t since,
                                            std::optional<std::pair<std::int64_t, std::int64_t>> page) {
  RedisCommand range{"ZREVRANGEBYSCORE", redis_key(backend, {"logs:all"}), "+inf"};
  range.arg(since);
  if (page) range.arg("LIMIT").arg(page->first).arg(page->second);
  return redis_reply_texts(TRY(conn.run_command(range)), "ZREVRANGEBYSCORE");
}

}  // namespace

Result<void> redis_write_task_log(const RedisBackend& backend, const std::string& job_id, const std::string& task_name,
                                  const std::string& level, const std::string& message,
                                  const std::optional<std::string>& extra, const std::optional<std::string>& ns) {
  // One value supplies the id and time for all three commands, so both index scores equal the
  // logged_at inside the document.
  const LogEntry line{new_uuid_v7(), job_id, task_name, level, message, extra, now_ms(), ns};
  RedisPipeline pipeline;
  // The document is written ahead of its index entries, so a reader that finds the new id in a set
  // does not find it before the document exists.
  pipeline.add_ignored(RedisCommand{"SET", redis_key(backend, {"log", line.id}), encode_log_entry_json(line)});
  pipeline.add_ignored(
      RedisCommand{"ZADD", redis_key(backend, {"logs:by_job", job_id})}.arg(line.logged_at).arg(line.id));
  pipeline.add_ignored(RedisCommand{"ZADD", redis_key(backend, {"logs:all"})}.arg(line.logged_at).arg(line.id));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(pipeline));
  return {};
}

Result<std::vector<LogEntry>> redis_get_task_logs(const RedisBackend& backend, const std::string& job_id,
                                                  const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto ids = TRY(redis_reply_texts(
      TRY(conn.run_command(RedisCommand{"ZRANGEBYSCORE", redis_key(backend, {"logs:by_job", job_id}), "-inf", "+inf"})),
      "ZRANGEBYSCORE"));
  std::vector<LogEntry> lines;
  for (const std::string& id : ids) {
    auto line = TRY(load_line(backend, conn, id));
    if (line && in_namespace(*line, ns)) keep_line(lines, *line);
  }
  // Orders by the time inside the documents; lines with equal times keep the order the index gave
  // them.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.logged_at < b.logged_at; });
  return lines;
}

Result<std::vector<LogEntry>> redis_query_task_logs(const RedisBackend& backend,
                                                    const std::optional<std::string>& task_name,
                                                    const std::optional<std::string>& level, std::int64_t since,
                                                    std::int64_t limit, const std::optional<std::string>& ns) {
  std::vector<LogEntry> lines;
  // Zero answers empty without taking a connection, and a negative limit means no limit in both
  // paths below.
  if (limit == 0) return lines;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // With no filter each id counts toward the limit, so Redis can apply it. A filter needs the
  // document's fields, so matches are counted here instead.
  if (!task_name && !level && !ns) {
    std::optional<std::pair<std::int64_t, std::int64_t>> page;
    if (limit > 0) page = std::pair<std::int64_t, std::int64_t>(0, limit);
    for (const std::string& id : TRY(newest_ids(backend, conn, since, page))) {
      if (auto line = TRY(load_line(backend, conn, id))) keep_line(lines, *line);
    }
    return lines;
  }
  for (std::int64_t offset = 0;; offset += kLogBatch) {
    auto ids = TRY(newest_ids(backend, conn, since, std::pair(offset, kLogBatch)));
    if (ids.empty()) return lines;
    RedisPipeline gets;
    for (const std::string& id : ids) gets.add(RedisCommand{"GET", redis_key(backend, {"log", id})});
    for (const RedisReply& doc : TRY(conn.run_pipeline(gets))) {
      auto line = TRY(line_of(doc));
      if (!line || (task_name && line->task_name != *task_name) || (level && line->level != *level) ||
          !in_namespace(*line, ns)) {
        continue;
      }
      keep_line(lines, *line);
      // Stops in the middle of a batch once enough lines match, leaving the remaining replies
      // unused.
      if (limit > 0 && static_cast<std::int64_t>(lines.size()) >= limit) return lines;
    }
    // 1200 ids arrive as 500, 500 and 200, and the short batch ends the loop; with exactly 1000, a
    // third, empty batch ends it above.
    if (static_cast<std::int64_t>(ids.size()) < kLogBatch) return lines;
  }
}

Result<std::uint64_t> redis_purge_task_logs(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"logs:all"});
  std::uint64_t total = 0;
  while (true) {
    // The offset stays 0 because each round removes the ids it read, which brings the next oldest
    // to the front. The cutoff itself is included.
    auto ids = TRY(redis_reply_texts(
        TRY(conn.run_command(
            RedisCommand{"ZRANGEBYSCORE", all, "-inf"}.arg(cutoff).arg("LIMIT").arg("0").arg(kLogBatch))),
        "ZRANGEBYSCORE"));
    if (ids.empty()) return total;
    RedisPipeline deletes;
    for (const std::string& id : ids) {
      // A damaged line goes too; only its job index entry, which needs the line's job id, stays.
      auto doc = TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"log", id})}));
      // The error is kept in `line` instead of being returned through TRY, so one undecodable
      // document does not stop the purge.
      auto line = line_of(doc);
      if (line && *line)
        deletes.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"logs:by_job", (*line)->job_id}), id});
      deletes.add_ignored(RedisCommand{"DEL", redis_key(backend, {"log", id})});
      // This removal is what moves the loop forward: an id left in the set would be read again in
      // the next round.
      deletes.add_ignored(RedisCommand{"ZREM", all, id});
    }
    TRY(conn.run_pipeline(deletes));
    // Counts index ids, including those whose document was already gone.
    total += ids.size();
    if (static_cast<std::int64_t>(ids.size()) < kLogBatch) return total;
  }
}

// Uses the same inclusive bound as the purge, so on unchanged data it gives the number a purge
// with this cutoff would return.
Result<std::int64_t> redis_count_task_logs_before(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return redis_reply_count(
      TRY(conn.run_command(RedisCommand{"ZCOUNT", redis_key(backend, {"logs:all"}), "-inf"}.arg(cutoff))), "ZCOUNT");
}

}  // namespace tarvok

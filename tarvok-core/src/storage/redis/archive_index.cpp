/*
 * Maintains creation-ordered Redis indexes of archived jobs and a set of queue names, and decides
 * when readers may rely on them. Writers add the index commands for one job to a batch they run
 * themselves. Readers depend on two fills that walk existing keys page by page, with a cursor and
 * a marker in Redis as the state that processes share. Before an archive index is used, its size
 * is compared with the archive's own sets, and a mismatch sends the caller elsewhere. The key
 * functions serve writers and readers alike, and the fill script must build the same names from
 * its prefixes.
 */
#include "storage/redis/archive_index.hpp"

#include <fmt/format.h>

#include "redis_client/glob.hpp"
#include "redis_client/script.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/replies.hpp"
#include "storage/redis/scan.hpp"

namespace tarvok {

namespace {

// Passed as COUNT, which Redis takes as a hint: a page can hold fewer entries, none at all, or
// more than this.
constexpr std::int64_t kFillBatch = 500;
constexpr std::int64_t kQueueScanCount = 1000;

// ARGV[1] the archived document prefix, ARGV[2] archived:by_created, ARGV[3..6] the prefixes of the
// status, queue, task and queue-status indexes; then five per job: id, created_at, status
// code, queue, task. A job whose document is gone by now (purged since it was read) is left out,
// so the fill never brings back an entry that a purge removed.
const RedisScript& fill_script() {
  // The existence check and the ZADDs run inside one script, which Redis executes atomically, so a
  // purge cannot fall between them. Adding an id again with the same score changes nothing, which
  // is why a repeated page does no harm. Status code 3 and queue mail, for instance, extend the
  // queue-status prefix by "3:mail".
  static const RedisScript script(
      "local docs, all, by_status, by_queue, by_task, by_queue_status = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5],\n"
      "  ARGV[6]\n"
      "for i = 7, #ARGV, 5 do\n"
      "  local id, created = ARGV[i], ARGV[i + 1]\n"
      "  if redis.call('EXISTS', docs .. id) == 1 then\n"
      "    redis.call('ZADD', all, created, id)\n"
      "    redis.call('ZADD', by_status .. ARGV[i + 2], created, id)\n"
      "    redis.call('ZADD', by_queue .. ARGV[i + 3], created, id)\n"
      "    redis.call('ZADD', by_task .. ARGV[i + 4], created, id)\n"
      "    redis.call('ZADD', by_queue_status .. ARGV[i + 2] .. ':' .. ARGV[i + 3], created, id)\n"
      "  end\n"
      "end\n"
      "return 0");
  return script;
}

std::string archive_fill_marker(const RedisBackend& backend) {
  return redis_key(backend, {"archived:by_created:backfilled"});
}
std::string archive_fill_cursor(const RedisBackend& backend) {
  return redis_key(backend, {"archived:by_created:cursor"});
}
std::string queue_names_marker(const RedisBackend& backend) {
  return redis_key(backend, {"queues:names:backfilled"});
}
std::string queue_names_cursor(const RedisBackend& backend) {
  return redis_key(backend, {"queues:names:cursor"});
}

// Only the presence of the key counts; its value is not looked at.
Result<bool> marked(RedisConnection& conn, const std::string& marker) {
  return !TRY(conn.run_command(RedisCommand{"GET", marker})).is_nil();
}

// With no cursor stored the walk begins at "0", the value that starts a Redis scan.
Result<std::string> stored_cursor(RedisConnection& conn, const std::string& key) {
  auto stored = TRY(conn.run_command(RedisCommand{"GET", key}));
  return stored.as_text() ? stored.text : std::string("0");
}

// Records how far a fill got: its next cursor, or its marker once the walk is through.
Result<void> record_fill_progress(RedisConnection& conn, const std::string& marker, const std::string& cursor_key,
                                  const std::string& cursor) {
  RedisPipeline progress;
  // Redis hands back cursor "0" when a scan is complete. The marker is set before the cursor is
  // deleted: if the pipeline breaks off in between, the marker alone already stops later fills,
  // and the leftover cursor is not read again.
  if (cursor == "0") {
    progress.add_ignored(RedisCommand{"SET", marker, "1"});
    progress.add_ignored(RedisCommand{"DEL", cursor_key});
  } else {
    progress.add_ignored(RedisCommand{"SET", cursor_key, cursor});
  }
  TRY(conn.run_pipeline(progress));
  return {};
}

// Walks archived:all by ZSCAN from the stored cursor to its end, indexing each batch's jobs from
// their documents.
Result<void> fill_archive_indexes(const RedisBackend& backend, RedisConnection& conn) {
  // ZSCAN guarantees to return the members that are present from the start of the walk to its end.
  // Jobs archived while the fill runs may be missed by it, but they get their entries from
  // archive_index_commands.
  const std::string marker = archive_fill_marker(backend);
  if (TRY(marked(conn, marker))) return {};
  const std::string cursor_key = archive_fill_cursor(backend);
  const std::string all = redis_key(backend, {"archived:all"});
  std::string cursor = TRY(stored_cursor(conn, cursor_key));
  // The order is that of ARGV[1] to ARGV[6] in the script; job fields follow from ARGV[7]. Each
  // prefix must give the same key as the matching archived_by_created function once the script has
  // appended its part, or readers would look in other sets than the fill wrote.
  const std::vector<std::string> prefixes{redis_key(backend, {"archived", ""}),
                                          archived_by_created_key(backend),
                                          redis_key(backend, {"archived:by_created:status", ""}),
                                          redis_key(backend, {"archived:by_created:queue", ""}),
                                          redis_key(backend, {"archived:by_created:task", ""}),
                                          redis_key(backend, {"archived:by_created:queue_status", ""})};
  do {
    auto page = TRY(conn.run_command(RedisCommand{"ZSCAN", all, cursor, "COUNT"}.arg(kFillBatch)));
    // Checked before the elements are used: the first is the next cursor, the second the flat
    // page.
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"ZSCAN did not answer a cursor and a page"});
    }
    cursor = std::move(page.elements[0].text);
    std::vector<std::string> ids;
    const auto members = TRY(redis_reply_texts(page.elements[1], "ZSCAN"));
    // A page of a, 100, b, 200 gives the ids a and b. The score from archived:all is dropped,
    // since the new indexes are scored by the created_at in each job's document.
    for (std::size_t i = 0; i < members.size(); i += 2) ids.push_back(members[i]);  // member, score, ...
    std::vector<std::string> args = prefixes;
    for (const Job& job : TRY(redis_load_listed_archived_jobs(backend, conn, ids))) {
      args.push_back(job.id);
      args.push_back(fmt::format("{}", job.created_at));
      args.push_back(fmt::format("{}", job_status_code(job.status)));
      args.push_back(job.queue);
      args.push_back(job.task_name);
    }
    // A page may yield no jobs, leaving just the six prefixes; the script is then skipped, but the
    // cursor still advances. Two jobs make 16 arguments.
    if (args.size() > prefixes.size()) TRY(conn.run_script(fill_script(), {}, std::move(args)));
    // Must follow the script. If the process stops between the two, the page is indexed again on
    // resume; with the cursor saved first, its jobs would be left out of the indexes.
    TRY(record_fill_progress(conn, marker, cursor_key, cursor));
  } while (cursor != "0");
  return {};
}

// Walks the keyspace by SCAN from the stored cursor to its end, adding the queue of every
// jobs:by_queue:<q> and archived:by_queue:<q> key.
Result<void> fill_queue_names(const RedisBackend& backend, RedisConnection& conn) {
  const std::string marker = queue_names_marker(backend);
  if (TRY(marked(conn, marker))) return {};
  const std::string cursor_key = queue_names_cursor(backend);
  const std::string live = redis_key(backend, {"jobs:by_queue", ""});
  const std::string archived = redis_key(backend, {"archived:by_queue", ""});
  // Escaping makes glob characters in the key prefix match literally. The pattern is wide enough
  // to catch live and archived keys in one scan, so other keys can match too, and the starts_with
  // test below picks out the two families.
  const std::string pattern = redis_glob_escape(backend.key_prefix) + "*by_queue:*";
  const std::string names = queue_names_key(backend);
  std::string cursor = TRY(stored_cursor(conn, cursor_key));
  do {
    ScanStep step = TRY(redis_scan_step(conn, pattern, cursor, kQueueScanCount));
    cursor = std::move(step.cursor);
    RedisCommand add{"SADD", names};
    // Redis rejects an SADD without members, so a page with no matching key must not send one.
    bool any = false;
    for (const std::string& key : step.keys) {
      for (const std::string* family : {&live, &archived}) {
        if (!key.starts_with(*family)) continue;
        // Everything after the family prefix is the queue name, so a name with colons, such as
        // mail:eu, stays whole. A key that the scan returns twice is harmless, as a set ignores
        // duplicates.
        add.arg(std::string_view(key).substr(family->size()));
        any = true;
      }
    }
    if (any) TRY(conn.run_command(add));
    TRY(record_fill_progress(conn, marker, cursor_key, cursor));
  } while (cursor != "0");
  return {};
}

}  // namespace

std::string archived_by_created_key(const RedisBackend& backend) {
  return redis_key(backend, {"archived:by_created"});
}

std::string archived_by_created_status_key(const RedisBackend& backend, std::int32_t status_code) {
  return redis_key(backend, {"archived:by_created:status", fmt::format("{}", status_code)});
}

std::string archived_by_created_queue_key(const RedisBackend& backend, std::string_view queue) {
  return redis_key(backend, {"archived:by_created:queue", queue});
}

std::string archived_by_created_task_key(const RedisBackend& backend, std::string_view task_name) {
  return redis_key(backend, {"archived:by_created:task", task_name});
}

// The numeric status code comes before the queue, so a queue name that contains colons cannot be
// confused with it.
std::string archived_by_created_queue_status_key(const RedisBackend& backend, std::int32_t status_code,
                                                 std::string_view queue) {
  return redis_key(backend, {"archived:by_created:queue_status", fmt::format("{}", status_code), queue});
}

std::string queue_names_key(const RedisBackend& backend) {
  return redis_key(backend, {"queues:names"});
}

std::string archived_namespace_fill_marker(const RedisBackend& backend) {
  return redis_key(backend, {"archived:by_ns:backfilled"});
}

// The keys are derived from the job's status, queue and task, so the job must already carry the
// status it is archived with.
void archive_index_commands(const RedisBackend& backend, RedisCommandGroups& writes, const Job& job) {
  const std::string created = fmt::format("{}", job.created_at);
  writes.add("ZADD", archived_by_created_key(backend), {created, job.id});
  writes.add("ZADD", archived_by_created_status_key(backend, job_status_code(job.status)), {created, job.id});
  writes.add("ZADD", archived_by_created_queue_key(backend, job.queue), {created, job.id});
  writes.add("ZADD", archived_by_created_task_key(backend, job.task_name), {created, job.id});
  writes.add("ZADD", archived_by_created_queue_status_key(backend, job_status_code(job.status), job.queue),
             {created, job.id});
  writes.add("SADD", queue_names_key(backend), {job.queue});
}

// Rebuilds the keys from the job's fields, so status, queue and task must be those it was indexed
// with; otherwise its entries would stay behind in the old sets. Removing an id that was not
// indexed does nothing.
void archive_unindex_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job) {
  pipeline.add_ignored(RedisCommand{"ZREM", archived_by_created_key(backend), job.id});
  pipeline.add_ignored(
      RedisCommand{"ZREM", archived_by_created_status_key(backend, job_status_code(job.status)), job.id});
  pipeline.add_ignored(RedisCommand{"ZREM", archived_by_created_queue_key(backend, job.queue), job.id});
  pipeline.add_ignored(RedisCommand{"ZREM", archived_by_created_task_key(backend, job.task_name), job.id});
  pipeline.add_ignored(RedisCommand{
      "ZREM", archived_by_created_queue_status_key(backend, job_status_code(job.status), job.queue), job.id});
}

Result<void> redis_mark_fresh_history_indexes(const RedisBackend& backend, RedisConnection& conn) {
  RedisPipeline read;
  read.add(RedisCommand{"ZCARD", redis_key(backend, {"jobs:all"})});
  read.add(RedisCommand{"ZCARD", redis_key(backend, {"archived:all"})});
  auto counts = TRY(conn.run_pipeline(read));
  // Both sets must be empty, because the queue-name fill also draws on live jobs: an empty archive
  // alone would not show that there is nothing to collect.
  if (TRY(redis_reply_count(counts[0], "ZCARD")) != 0 || TRY(redis_reply_count(counts[1], "ZCARD")) != 0) return {};
  RedisPipeline mark;
  // NX leaves a marker that is already there untouched.
  mark.add_ignored(RedisCommand{"SET", archive_fill_marker(backend), "1", "NX"});
  mark.add_ignored(RedisCommand{"SET", queue_names_marker(backend), "1", "NX"});
  mark.add_ignored(RedisCommand{"SET", archived_namespace_fill_marker(backend), "1", "NX"});
  TRY(conn.run_pipeline(mark));
  return {};
}

Result<bool> redis_archive_index_ready(const RedisBackend& backend, RedisConnection& conn, const std::string& index,
                                       const std::optional<std::string>& counterpart) {
  // The fill comes first, as the counts of a half-filled index would differ and turn the reader
  // away needlessly.
  TRY(fill_archive_indexes(backend, conn));
  RedisPipeline tx = RedisPipeline::transaction();
  tx.add(RedisCommand{"ZCARD", redis_key(backend, {"archived:all"})});
  tx.add(RedisCommand{"ZCARD", archived_by_created_key(backend)});
  tx.add(RedisCommand{"ZCARD", index});
  if (counterpart) tx.add(RedisCommand{"SCARD", *counterpart});
  auto counts = TRY(conn.run_pipeline(tx));
  const std::int64_t archived = TRY(redis_reply_count(counts[0], "ZCARD"));
  // With 120 jobs in archived:all and 118 in the created index the answer is false, which is a
  // normal result and not an error.
  if (TRY(redis_reply_count(counts[1], "ZCARD")) != archived) return false;
  // The fourth reply exists only when a counterpart was given, so the test for it must come first.
  return !counterpart || TRY(redis_reply_count(counts[2], "ZCARD")) == TRY(redis_reply_count(counts[3], "SCARD"));
}

Result<std::optional<std::array<std::int64_t, 4>>> redis_indexed_archived_queue_counts(const RedisBackend& backend,
                                                                                       RedisConnection& conn,
                                                                                       const std::string& queue) {
  // This order fixes both the order of the last four replies and that of the returned counts.
  constexpr std::array<JobStatus, 4> kFinished{JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                               JobStatus::Cancelled};
  RedisPipeline tx = RedisPipeline::transaction();
  // EXISTS answers 0 or 1, an integer like the cardinalities, so one loop can read all nine
  // replies. Position matters: 0 is the marker, 1 and 2 compare the whole archive, 3 and 4 compare
  // the queue, and 5 to 8 are the statuses.
  tx.add(RedisCommand{"EXISTS", archive_fill_marker(backend)});
  tx.add(RedisCommand{"ZCARD", redis_key(backend, {"archived:all"})});
  tx.add(RedisCommand{"ZCARD", archived_by_created_key(backend)});
  tx.add(RedisCommand{"SCARD", redis_key(backend, {"archived:by_queue", queue})});
  tx.add(RedisCommand{"ZCARD", archived_by_created_queue_key(backend, queue)});
  for (const JobStatus status : kFinished) {
    tx.add(RedisCommand{"ZCARD", archived_by_created_queue_status_key(backend, job_status_code(status), queue)});
  }
  auto replies = TRY(conn.run_pipeline(tx));
  std::array<std::int64_t, 9> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = TRY(redis_reply_count(replies[i], "ZCARD"));
  // With 50 against 50 for the archive and 12 against 12 for the queue, the four counts are
  // returned; 12 against 11 gives nullopt, although the status counts have been read.
  if (counts[0] == 0 || counts[1] != counts[2] || counts[3] != counts[4]) return std::nullopt;
  return std::array<std::int64_t, 4>{counts[5], counts[6], counts[7], counts[8]};
}

Result<std::vector<std::string>> redis_known_queue_names(const RedisBackend& backend, RedisConnection& conn) {
  // Must run before the read, since a set filled only in part would give an incomplete list.
  // SMEMBERS returns the names in no particular order.
  TRY(fill_queue_names(backend, conn));
  return redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", queue_names_key(backend)})), "SMEMBERS");
}

}  // namespace tarvok

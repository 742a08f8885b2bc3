/*
 * Stores metrics and replay entries as one document per id, with separate Redis indexes that hold
 * only ids. Readers take ids from an index, fetch the documents with read_documents and return
 * them newest first; filters the index cannot answer are applied after decoding. The purge walks
 * metrics:all from the oldest entry and needs each document to learn which task index also lists
 * it. The count uses the same score range as the purge, so their bounds must change together.
 */
#include "storage/redis/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

// Serves both as the LIMIT of a purge read and as the test for the last batch, and it bounds the
// size of each MGET and pipeline.
constexpr std::int64_t kPurgeBatch = 500;

// Accepts only an array whose elements all carry text; one other element fails the whole reply.
// `command` is used just for the error message.
Result<std::vector<std::string>> metric_texts_of(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
  }
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr) {
      return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
    }
    out.push_back(element.text);
  }
  return out;
}

// The documents of `keys` in one MGET, nullopt for each key that is gone.
Result<std::vector<std::optional<std::string>>> read_documents(RedisConnection& conn,
                                                               const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> docs;
  // Redis rejects an MGET without keys, so an empty index result ends here without a round trip.
  if (keys.empty()) return docs;
  RedisCommand mget{"MGET"};
  for (const std::string& key : keys) mget.arg(key);
  auto reply = TRY(conn.run_command(mget));
  // MGET answers one element per key in key order; checking the size is what lets the purge pair
  // docs[i] with ids[i].
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != keys.size()) {
    return std::unexpected(core_error::Redis{"MGET answered an unexpected reply"});
  }
  docs.reserve(keys.size());
  for (const RedisReply& element : reply.elements) {
    docs.push_back(element.as_text() ? std::optional<std::string>(element.text) : std::nullopt);
  }
  return docs;
}

}  // namespace

// Only queues the writes; nothing reaches Redis until the caller sends the batch. The id is made
// here, so calling this twice for one attempt records two metrics.
void metric_commands(const RedisBackend& backend, RedisCommandGroups& writes, const std::string& task_name,
                     const std::string& job_id, std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                     const std::optional<std::string>& ns) {
  // The clock is read once, and the same recorded_at goes into the document and both index scores.
  // Range reads by score therefore agree with the time in the document.
  const MetricEntry metric{new_uuid_v7(), task_name, job_id, wall_time_ns, memory_bytes, succeeded, now_ms(), ns};
  const std::string at = fmt::format("{}", metric.recorded_at);
  writes.add_keyless("MSET", {redis_key(backend, {"metric", metric.id}), encode_metric_entry_json(metric)});
  writes.add("ZADD", redis_key(backend, {"metrics:all"}), {at, metric.id});
  writes.add("ZADD", redis_key(backend, {"metrics:by_task", task_name}), {at, metric.id});
}

Result<void> redis_record_metric(const RedisBackend& backend, const std::string& task_name, const std::string& job_id,
                                 std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                 const std::optional<std::string>& ns) {
  RedisCommandGroups writes;
  metric_commands(backend, writes, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
  RedisPipeline pipeline;
  std::move(writes).append_to(pipeline);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(pipeline));
  return {};
}

// The task picks the index, but the namespace is stored only in the document, so a namespace query
// still loads everything in the time range.
Result<std::vector<MetricEntry>> redis_get_metrics(const RedisBackend& backend,
                                                   const std::optional<std::string>& task_name, std::int64_t since_ms,
                                                   const std::optional<std::string>& ns) {
  const std::string index =
      task_name ? redis_key(backend, {"metrics:by_task", *task_name}) : redis_key(backend, {"metrics:all"});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto ids = TRY(metric_texts_of(TRY(conn.run_command(RedisCommand{"ZRANGEBYSCORE", index}.arg(since_ms).arg("+inf"))),
                                 "ZRANGEBYSCORE"));
  // Ascending by time (then by the time-ordered id): reversed, ties also come newest first.
  std::reverse(ids.begin(), ids.end());
  std::vector<MetricEntry> out;
  for (auto& doc : TRY(read_documents(conn, metric_key_list(backend.key_prefix, ids)))) {
    if (!doc) continue;
    MetricEntry metric = TRY(decode_metric_entry(*doc));
    // An entry without a namespace compares unequal to a given one and is dropped here.
    if (ns && metric.namespace_ != ns) continue;
    out.push_back(std::move(metric));
  }
  // Orders by the document's own time, and being stable it keeps the reversed order on ties: ids a
  // and b at 100 and c at 200 are read as a, b, c and returned as c, b, a.
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricEntry& a, const MetricEntry& b) { return a.recorded_at > b.recorded_at; });
  return out;
}

Result<std::uint64_t> redis_purge_metrics(const RedisBackend& backend, std::int64_t cutoff_ms) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"metrics:all"});
  std::uint64_t total = 0;
  // Every pass reads from offset 0 because the previous one removed its ids from metrics:all; a
  // growing offset would skip entries. With 1200 matches the passes take 500, 500 and 200, and the
  // short one ends the loop; with 1000 a third, empty read ends it.
  for (;;) {
    RedisCommand range{"ZRANGEBYSCORE", all, "-inf"};
    range.arg(cutoff_ms).arg("LIMIT").arg(std::int64_t{0}).arg(kPurgeBatch);
    auto ids = TRY(metric_texts_of(TRY(conn.run_command(range)), "ZRANGEBYSCORE"));
    if (ids.empty()) return total;
    auto docs = TRY(read_documents(conn, metric_key_list(backend.key_prefix, ids)));
    RedisPipeline pipeline;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (docs[i]) {
        // The task name is known only from the document, so it has to be decoded before the DEL. A
        // failed decode is not an error here: the id still leaves metrics:all below, otherwise the
        // next pass would read it again without end.
        if (auto metric = decode_metric_entry(*docs[i])) {
          pipeline.add_ignored(
              RedisCommand{"ZREM", redis_key(backend, {"metrics:by_task", metric->task_name}), ids[i]});
        }
      }
      pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"metric", ids[i]})});
      // Removed last, so if the pipeline breaks off midway the id is still listed in metrics:all
      // and a later purge finds it.
      pipeline.add_ignored(RedisCommand{"ZREM", all, ids[i]});
    }
    TRY(conn.run_pipeline(pipeline));
    // Counts the ids taken from the index, including those whose document was already gone, and
    // only after their pipeline succeeded.
    total += ids.size();
    if (static_cast<std::int64_t>(ids.size()) < kPurgeBatch) return total;
  }
}

Result<std::uint64_t> redis_count_metrics_before(const RedisBackend& backend, std::int64_t cutoff_ms) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto count =
      TRY(conn.run_command(RedisCommand{"ZCOUNT", redis_key(backend, {"metrics:all"}), "-inf"}.arg(cutoff_ms)));
  auto n = count.as_integer();
  // A negative count would turn into a huge number in the unsigned cast, so it is refused along
  // with non-integer replies.
  if (!n || *n < 0) return std::unexpected(core_error::Redis{"ZCOUNT answered an unexpected reply"});
  return static_cast<std::uint64_t>(*n);
}

Result<void> redis_record_replay(const RedisBackend& backend, const std::string& original_job_id,
                                 const std::string& replay_job_id, const std::optional<Bytes>& original_result,
                                 const std::optional<Bytes>& replay_result,
                                 const std::optional<std::string>& original_error,
                                 const std::optional<std::string>& replay_error) {
  const ReplayHistoryEntry entry{new_uuid_v7(),   original_job_id, replay_job_id,  now_ms(),
                                 original_result, replay_result,   original_error, replay_error};
  RedisPipeline pipeline;
  // The document goes before the list entry, so a reader that sees the id in the list can already
  // load it.
  pipeline.add(RedisCommand{"SET", redis_key(backend, {"replay", entry.id}), encode_replay_history_entry_json(entry)});
  pipeline.add(RedisCommand{"RPUSH", redis_key(backend, {"replay:by_original", original_job_id}), entry.id});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(pipeline));
  return {};
}

Result<std::vector<ReplayHistoryEntry>> redis_get_replay_history(const RedisBackend& backend,
                                                                 const std::string& original_job_id) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The range 0 to -1 is the whole list. An original that was never replayed has no list, which
  // reads as empty and gives an empty history.
  auto ids =
      TRY(metric_texts_of(TRY(conn.run_command(RedisCommand{
                              "LRANGE", redis_key(backend, {"replay:by_original", original_job_id}), "0", "-1"})),
                          "LRANGE"));
  // Recorded oldest first: reversed, entries of one millisecond also come newest first.
  std::reverse(ids.begin(), ids.end());
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(redis_key(backend, {"replay", id}));
  std::vector<ReplayHistoryEntry> out;
  for (auto& doc : TRY(read_documents(conn, keys))) {
    if (doc) out.push_back(TRY(decode_replay_history_entry(*doc)));
  }
  // The list keeps the order of the pushes, while replayed_at comes from the recording process's
  // clock; sorting puts the recorded time first and leaves push order to settle ties.
  std::stable_sort(out.begin(), out.end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
    return a.replayed_at > b.replayed_at;
  });
  return out;
}

}  // namespace tarvok

/*
 * Keeps each worker as a Redis hash and all ids in one set, so listing, liveness and reaping start
 * from the set instead of scanning keys. Registering and unregistering change both in one
 * pipeline, whereas heartbeats and status changes touch only the hash, so readers must cope with
 * an id whose hash is absent. Reaping decides twice: a batch read of heartbeats picks the
 * candidates, then a script rechecks each one before deleting it.
 */
#include "storage/redis/workers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <string_view>

#include "redis_client/script.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/watched.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// With now = 100000 the cut-off is 70000: a heartbeat at 70000 keeps its worker, one at 69999 does
// not.
constexpr std::int64_t kDeadAfterMs = 30000;

// KEYS[1] worker:<id>, KEYS[2] workers:all; ARGV[1] the id, ARGV[2] the cut-off. Removes the worker
// only while its heartbeat is still absent or before the cut-off; 1 when removed.
const RedisScript& reap_worker_script() {
  // The heartbeat is read again inside the script because one may arrive after the caller's batch
  // read. A value that is no number keeps the worker, so nothing is deleted on unreadable data.
  // Hash and set entry go in the same script, so other clients never see one removed without the
  // other.
  static const RedisScript script(R"lua(local beat = redis.call('HGET', KEYS[1], 'last_heartbeat')
if beat then
  local at = tonumber(beat)
  if at == nil or at >= tonumber(ARGV[2]) then
    return 0
  end
end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
return 1)lua");
  return script;
}

std::string worker_key(const RedisBackend& backend, std::string_view worker_id) {
  return redis_key(backend, {"worker", worker_id});
}

std::string all_workers_key(const RedisBackend& backend) {
  return redis_key(backend, {"workers:all"});
}

// The whole text must be one number that fits T: "", "12x", " 12" and "+12" all give nullopt,
// since from_chars skips no spaces, takes no plus sign and must stop exactly at the end.
// 3000000000 fits int64 but not int32.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Set members have no order, so neither does anything built from this list. A missing set answers
// an empty array and gives no ids.
Result<std::vector<std::string>> worker_ids(const RedisBackend& backend, RedisConnection& conn) {
  auto members = TRY(conn.run_command(RedisCommand{"SMEMBERS", all_workers_key(backend)}));
  if (members.kind != RedisReplyKind::Array) return std::unexpected(core_error::Redis{"SMEMBERS answered no list"});
  std::vector<std::string> ids;
  ids.reserve(members.elements.size());
  for (auto& member : members.elements) ids.push_back(std::move(member.text));
  return ids;
}

// Empty counts as absent because a heartbeat without resource health stores an empty string for
// it.
std::optional<std::string> optional_text(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Every missing or unparsable field has a fallback, so a partly written hash still gives a record.
// A missing heartbeat becomes 0, while a missing start time stays absent.
WorkerRecord worker_from_fields(std::string worker_id, const std::map<std::string, std::string>& fields,
                                const std::optional<std::string>& ns) {
  const auto text_or = [&](const char* name, std::string_view fallback) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string(fallback) : it->second;
  };
  WorkerRecord w;
  w.worker_id = std::move(worker_id);
  w.last_heartbeat = parse_integer<std::int64_t>(text_or("last_heartbeat", "")).value_or(0);
  w.queues = text_or("queues", "default");
  w.status = text_or("status", sql::kWorkerStatusActive);
  w.tags = optional_text(fields, "tags");
  w.resources = optional_text(fields, "resources");
  w.resource_health = optional_text(fields, "resource_health");
  w.threads = parse_integer<std::int32_t>(text_or("threads", "")).value_or(0);
  w.started_at = parse_integer<std::int64_t>(text_or("started_at", ""));
  w.hostname = optional_text(fields, "hostname");
  w.pid = parse_integer<std::int32_t>(text_or("pid", ""));
  // A stored 0 is read as no pid.
  if (w.pid == 0) w.pid.reset();
  w.pool_type = optional_text(fields, "pool_type");
  w.sdk = optional_text(fields, "sdk");
  w.sdk_version = optional_text(fields, "sdk_version");
  w.registry_fingerprint = optional_text(fields, "registry_fingerprint");
  // The caller has already matched the stored namespace against `ns`, so the stored segment need
  // not be turned back.
  w.namespace_ = ns;
  return w;
}

}  // namespace

// As on the SQL backends, a registration writes what it carries and leaves every optional field it
// does not give as the earlier registration of the id stored it (a field never written reads as
// absent).
Result<void> redis_register_worker(const RedisBackend& backend, const WorkerRecord& worker, std::int64_t now) {
  RedisCommand hset{"HSET", worker_key(backend, worker.worker_id)};
  const auto given = [&](const char* field, const std::optional<std::string>& value) {
    if (value) hset.arg(field).arg(*value);
  };
  hset.arg("last_heartbeat").arg(now);
  hset.arg("queues").arg(worker.queues);
  // Registering again clears an earlier drain mark, and started_at below restarts as well.
  hset.arg("status").arg(sql::kWorkerStatusActive);
  given("tags", worker.tags);
  given("resources", worker.resources);
  given("resource_health", worker.resource_health);
  hset.arg("threads").arg(worker.threads);
  hset.arg("started_at").arg(now);
  given("hostname", worker.hostname);
  if (worker.pid) hset.arg("pid").arg(*worker.pid);
  given("pool_type", worker.pool_type);
  given("sdk", worker.sdk);
  given("sdk_version", worker.sdk_version);
  given("registry_fingerprint", worker.registry_fingerprint);
  // Not written when absent: a new hash then has no such field, which the drain and listing checks
  // read as "-".
  if (worker.namespace_) hset.arg("namespace").arg(namespace_segment(worker.namespace_));
  RedisPipeline pipeline;
  // The hash is queued before the id enters the set, so a reader that finds a new id there also
  // finds its fields.
  pipeline.add(std::move(hset));
  pipeline.add(RedisCommand{"SADD", all_workers_key(backend), worker.worker_id});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(pipeline));
  return {};
}

// DEL and SREM do nothing for an unknown id, so unregistering twice succeeds. Between the two
// commands a reader may find the id without a hash, which the listing skips.
Result<void> redis_unregister_worker(const RedisBackend& backend, const std::string& worker_id) {
  RedisPipeline pipeline;
  pipeline.add(RedisCommand{"DEL", worker_key(backend, worker_id)});
  pipeline.add(RedisCommand{"SREM", all_workers_key(backend), worker_id});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(pipeline));
  return {};
}

Result<std::optional<bool>> redis_worker_heartbeat(const RedisBackend& backend, const std::string& worker_id,
                                                   const std::optional<std::string>& resource_health,
                                                   std::int64_t now) {
  const std::string key = worker_key(backend, worker_id);
  RedisPipeline pipeline;
  // Both writes drop their replies, so the status is the first reply left, at index 0.
  pipeline.add_ignored(std::move(RedisCommand{"HSET", key, "last_heartbeat"}.arg(now)));
  // Written even when no health is given, so an earlier report does not linger; the empty text
  // reads back as absent.
  pipeline.add_ignored(RedisCommand{"HSET", key, "resource_health", resource_health.value_or("")});
  pipeline.add(RedisCommand{"HGET", key, "status"});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto replies = TRY(conn.run_pipeline(pipeline));
  const std::string* status = replies.at(0).as_text();
  // The HSETs above create a missing hash, so its existence proves nothing. A heartbeat does not
  // write status, so a missing one marks a worker that is not registered, and the answer is
  // nullopt rather than "not draining".
  if (status == nullptr) return std::optional<bool>();
  return std::optional<bool>(*status == sql::kWorkerStatusDraining);
}

// Checks neither existence nor namespace; redis_request_worker_drain does both.
Result<void> redis_set_worker_status(const RedisBackend& backend, const std::string& worker_id, bool draining) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_command(RedisCommand{"HSET", worker_key(backend, worker_id), "status",
                                    draining ? sql::kWorkerStatusDraining : sql::kWorkerStatusActive}));
  return {};
}

Result<bool> redis_request_worker_drain(const RedisBackend& backend, const std::string& worker_id,
                                        const std::optional<std::string>& ns) {
  const std::string key = worker_key(backend, worker_id);
  const std::string requested = namespace_segment(ns);
  RedisPipeline reads;
  reads.add(RedisCommand{"EXISTS", key}).add(RedisCommand{"HGET", key, "namespace"});
  bool marked = false;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The WATCH covers the whole hash: if the worker is removed between read and commit, the commit
  // aborts and the next pass sees it gone, instead of HSET creating a hash with nothing but a
  // status. A heartbeat in between also aborts and merely costs another pass.
  TRY(redis_watched_update(
      conn, key, reads, [&](std::vector<RedisReply>& read) -> Result<std::optional<RedisPipeline>> {
        const bool exists = read.at(0).as_integer().value_or(0) > 0;
        const std::string* stored = read.at(1).as_text();
        // A hash without a namespace field compares as "-". The flag is assigned on each pass, so
        // the result belongs to the state that was finally decided on.
        marked = exists && (stored != nullptr ? std::string_view(*stored) : std::string_view("-")) == requested;
        if (!marked) return std::optional<RedisPipeline>();
        RedisPipeline mark = RedisPipeline::transaction();
        mark.add(RedisCommand{"HSET", key, "status", sql::kWorkerStatusDraining});
        return std::optional<RedisPipeline>(std::move(mark));
      }));
  return marked;
}

Result<std::vector<WorkerRecord>> redis_list_workers(const RedisBackend& backend,
                                                     const std::optional<std::string>& ns) {
  const std::string requested = namespace_segment(ns);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<WorkerRecord> out;
  for (std::string& id : TRY(worker_ids(backend, conn))) {
    auto hash = TRY(conn.run_command(RedisCommand{"HGETALL", worker_key(backend, id)}));
    // The worker was removed after the ids were read, or its id has no hash; neither is an error.
    if (hash.elements.empty()) continue;
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
      fields[hash.elements[i].text] = std::move(hash.elements[i + 1].text);
    }
    auto stored = fields.find("namespace");
    // The same rule as in the drain request: a missing field counts as "-".
    if ((stored == fields.end() ? std::string("-") : stored->second) != requested) continue;
    out.push_back(worker_from_fields(std::move(id), fields, ns));
  }
  return out;
}

Result<std::vector<std::optional<std::int64_t>>> pipe_worker_heartbeat_reads(const RedisBackend& backend,
                                                                             RedisConnection& conn,
                                                                             RedisPipeline pipeline,
                                                                             const std::vector<std::string>& ids) {
  // The pipeline is taken by value, so the reads are appended to whatever the caller queued and
  // travel in one round trip.
  for (const auto& id : ids) pipeline.add(RedisCommand{"HGET", worker_key(backend, id), "last_heartbeat"});
  auto replies = TRY(conn.run_pipeline(pipeline));
  std::vector<std::optional<std::int64_t>> beats;
  beats.reserve(ids.size());
  // Commands the caller put in the pipeline before the reads answer first.
  const std::size_t first = replies.size() - ids.size();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const RedisReply& reply = replies[first + i];
    // An absent heartbeat still takes its place, which keeps `beats` aligned with `ids` by index.
    if (reply.is_nil()) {
      beats.emplace_back();
      continue;
    }
    auto beat = reply.as_text() ? parse_integer<std::int64_t>(*reply.as_text()) : std::nullopt;
    // An unreadable heartbeat fails the whole batch rather than passing as absent, because the
    // reaper takes an absent one as a sign of a dead worker.
    if (!beat) {
      return std::unexpected(core_error::Redis{
          fmt::format("worker {} has a last_heartbeat that is not an integer: '{}'", ids[i], reply.text)});
    }
    beats.push_back(*beat);
  }
  return beats;
}

Result<std::vector<std::string>> redis_list_live_workers(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<std::string> ids = TRY(worker_ids(backend, conn));
  if (ids.empty()) return ids;
  auto beats = TRY(pipe_worker_heartbeat_reads(backend, conn, RedisPipeline(), ids));
  std::vector<std::string> live;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A heartbeat exactly at the cut-off is live; a worker without one is not.
    if (beats[i] && *beats[i] >= cutoff) live.push_back(std::move(ids[i]));
  }
  return live;
}

Result<bool> redis_remove_worker_if_silent(const RedisBackend& backend, RedisConnection& conn,
                                           const std::string& worker_id, std::int64_t cutoff) {
  auto deleted = TRY(conn.run_script(reap_worker_script(), {worker_key(backend, worker_id), all_workers_key(backend)},
                                     {worker_id, fmt::format("{}", cutoff)}));
  // False means the script found a heartbeat at or after the cut-off, or an unreadable one. An id
  // without a hash counts as silent, so it is dropped from the set and gives true.
  return deleted.as_integer() == 1;
}

Result<std::vector<std::string>> redis_reap_dead_workers(const RedisBackend& backend, std::int64_t now) {
  // Saturating, so an extreme `now` cannot wrap to a huge cut-off that would make every worker
  // look dead.
  const std::int64_t cutoff = saturating_sub(now, kDeadAfterMs);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<std::string> ids = TRY(worker_ids(backend, conn));
  std::vector<std::string> removed;
  if (ids.empty()) return removed;
  auto beats = TRY(pipe_worker_heartbeat_reads(backend, conn, RedisPipeline(), ids));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Spares live workers the script call; the value may already be stale, so it only picks
    // candidates.
    if (beats[i] && *beats[i] >= cutoff) continue;
    // Reports only what the script removed, so a worker that sent a heartbeat since the batch read
    // is left out. An error ends the loop, and workers removed before it stay removed.
    if (TRY(redis_remove_worker_if_silent(backend, conn, ids[i], cutoff))) removed.push_back(std::move(ids[i]));
  }
  return removed;
}

}  // namespace tarvok

/*
 * Writes audit records with their sorted-set index entries and purges them by age. Appending and
 * purging build index keys through the same helpers, so a purge removes from the keys an append
 * wrote to; a change to one side's key layout must reach the other. An append needs no reads,
 * while a purge must load each document to learn its token and target keys before deleting it.
 * Both purges of a namespace share one connection and run one after the other.
 */
#include "storage/redis/audit.hpp"

#include <fmt/format.h>

#include "storage/redis/keys.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kAuditLogTarget = "tarvok_core::storage::redis_backend::audit";

// KEYS[1] the document, KEYS[2..] the index keys; ARGV: the JSON, at_ms, the id.
constexpr std::string_view kAppendScript =
    "if not redis.call('SET', KEYS[1], ARGV[1], 'NX') then\n"
    "  return 0\n"
    "end\n"
    "for i = 2, #KEYS do\n"
    "  redis.call('ZADD', KEYS[i], ARGV[2], ARGV[3])\n"
    "end\n"
    "return 1";

// The length prefixes keep the joined names unambiguous: namespace "a:b" with token "c" gives
// "3:a:b:1:c", while "a" with "b:c" gives "1:a:3:b:c".
std::string token_index_key(std::string_view prefix, std::string_view namespace_name, std::string_view token_id) {
  return redis_key(prefix, {"audit", "token", name_segment(namespace_name), name_segment(token_id)});
}

std::string target_index_key(std::string_view prefix, std::string_view namespace_name, std::string_view kind,
                             std::string_view target) {
  return redis_key(prefix, {"audit", "target", name_segment(namespace_name), name_segment(kind), name_segment(target)});
}

// One element that is not text rejects the whole page, so a purge deletes nothing on the strength
// of a half-read reply. An empty array is a normal answer and ends the purge loop.
Result<std::vector<std::string>> ids_of(const RedisReply& reply) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(CoreError(core_error::Redis{"ZRANGEBYSCORE answered an unexpected reply"}));
  }
  std::vector<std::string> ids;
  ids.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr) {
      return std::unexpected(CoreError(core_error::Redis{"ZRANGEBYSCORE answered an unexpected reply"}));
    }
    ids.push_back(element.text);
  }
  return ids;
}

}  // namespace

std::string redis_audit_record_key(std::string_view prefix, std::string_view id) {
  return redis_key(prefix, {"audit", "rec", id});
}

std::string redis_audit_index_key(std::string_view prefix, std::string_view index, std::string_view namespace_name) {
  return redis_key(prefix, {"audit", index, name_segment(namespace_name)});
}

std::vector<std::string> redis_audit_index_keys(std::string_view prefix, const AuditRecord& record) {
  std::vector<std::string> keys;
  keys.push_back(redis_audit_index_key(prefix, "all", record.namespace_));
  keys.push_back(token_index_key(prefix, record.namespace_, record.token_id));
  // A record with just one of the two fields gets no target entry. The purge tests the same
  // condition, so the two must change together.
  if (record.target_kind && record.target) {
    keys.push_back(target_index_key(prefix, record.namespace_, *record.target_kind, *record.target));
  }
  if (record.access == "read") keys.push_back(redis_audit_index_key(prefix, "read", record.namespace_));
  return keys;
}

Result<void> redis_append_audit_records(const RedisBackend& backend, const std::vector<AuditRecord>& records) {
  if (records.empty()) return {};
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  for (const AuditRecord& record : records) {
    const std::vector<std::string> index_keys = redis_audit_index_keys(backend.key_prefix, record);
    RedisCommand eval{"EVAL", kAppendScript};
    // EVAL needs the number of keys ahead of them: the document plus its indexes. A "read" record
    // with a target has 4 index keys, so this sends "5"; one with neither sends "3".
    eval.arg(std::to_string(1 + index_keys.size()));
    eval.arg(redis_audit_record_key(backend.key_prefix, record.id));
    for (const std::string& key : index_keys) eval.arg(key);
    eval.arg(encode_audit_record_json(record));
    eval.arg(std::to_string(record.at_ms));
    eval.arg(record.id);
    // The script's 0 or 1 is dropped here, so a caller is not told which ids were repeats.
    pipeline.add_ignored(std::move(eval));
  }
  TRY(conn.run_pipeline(pipeline));
  return {};
}

Result<std::uint64_t> redis_purge_audit_index(const RedisBackend& backend, RedisConnection& conn,
                                              std::string_view namespace_name, const std::string& index_key,
                                              std::int64_t cutoff) {
  // The "(" makes the bound exclusive: with cutoff 1000 the range is "(1000", so a record scored
  // 999 is taken and one scored 1000 stays.
  const std::string below = fmt::format("({}", cutoff);
  const std::string read_key = redis_audit_index_key(backend.key_prefix, "read", namespace_name);
  const std::string all_key = redis_audit_index_key(backend.key_prefix, "all", namespace_name);
  std::uint64_t total = 0;
  // Each pass reads from offset 0 because the previous one removed the ids it took. This relies on
  // `index_key` being the namespace's "all" or "read" index, the two cleared for each id below;
  // with another index a full page could come back again and again.
  for (;;) {
    auto range = TRY(conn.run_command(
        RedisCommand{"ZRANGEBYSCORE", index_key, "-inf", below, "LIMIT", "0", std::to_string(kRedisAuditPurgePass)}));
    const std::vector<std::string> ids = TRY(ids_of(range));
    if (ids.empty()) return total;
    RedisPipeline pipeline;
    for (const std::string& id : ids) {
      const std::string record_key = redis_audit_record_key(backend.key_prefix, id);
      // This read cannot join the pipeline: its answer decides which token and target keys the
      // pipeline must touch, and the DEL queued below destroys that information.
      auto doc = TRY(conn.run_command(RedisCommand{"GET", record_key}));
      if (const std::string* text = doc.as_text()) {
        auto record = decode_audit_record(*text);
        if (record) {
          pipeline.add_ignored(
              RedisCommand{"ZREM", token_index_key(backend.key_prefix, namespace_name, record->token_id), id});
          if (record->target_kind && record->target) {
            pipeline.add_ignored(RedisCommand{
                "ZREM", target_index_key(backend.key_prefix, namespace_name, *record->target_kind, *record->target),
                id});
          }
        } else {
          logf(LogLevel::Warn, kAuditLogTarget, "audit purge: unreadable record {}: {}", id, record.error().display());
        }
      }
      pipeline.add_ignored(RedisCommand{"DEL", record_key});
      // Both indexes are cleared whichever one is being walked. ZREM of an absent id does nothing,
      // so a record that was not a read needs no test.
      pipeline.add_ignored(RedisCommand{"ZREM", all_key, id});
      pipeline.add_ignored(RedisCommand{"ZREM", read_key, id});
    }
    TRY(conn.run_pipeline(pipeline));
    total += ids.size();
    // A short page means nothing older is left: 1200 ids take passes of 500, 500 and 200. With
    // exactly 1000, a third, empty range ends the loop instead.
    if (ids.size() < kRedisAuditPurgePass) return total;
  }
}

Result<std::uint64_t> redis_purge_audit_log(const RedisBackend& backend, const std::string& namespace_name,
                                            const AuditCutoffs& cutoffs) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The first purge also clears its ids from the "read" index, so the sum counts no record twice.
  // With cutoffs 100 for all and 500 for read, a read at 50 goes here, a read at 300 goes in the
  // second purge, and another access at 300 stays.
  const std::uint64_t all = TRY(redis_purge_audit_index(
      backend, conn, namespace_name, redis_audit_index_key(backend.key_prefix, "all", namespace_name), cutoffs.all));
  const std::uint64_t read = TRY(redis_purge_audit_index(
      backend, conn, namespace_name, redis_audit_index_key(backend.key_prefix, "read", namespace_name), cutoffs.read));
  return all + read;
}

}  // namespace tarvok

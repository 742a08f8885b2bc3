/*
 * Stores each topic subscription as one encoded document and finds it again through Redis sets
 * that hold its name or its topic and name. Registering, unsubscribing and switching the active
 * flag share one watched cycle, which decodes the stored document, hands it to a callback and
 * commits the transaction the callback answers. Listing, reaping and the backlog figures start
 * from the set of all subscriptions and load the documents in one pipeline, while the per-topic
 * query starts from the topic's own set. The sets are only a way in: an entry whose document is
 * gone yields nothing.
 */
#include "storage/redis/subscriptions.hpp"

#include <algorithm>
#include <cstdlib>

#include "storage/redis/keys.hpp"
#include "storage/redis/watched.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// An owned, non-durable subscription no older than this survives the reaper even when its owner is
// missing from the live list.
constexpr std::int64_t kEphemeralGraceMs = 60000;

// Reads, writes and deletes of a document all build its key here, so the watched key and the key
// in the transaction cannot drift apart.
std::string document_key(const RedisBackend& backend, const std::string& topic, const std::string& name) {
  return subscription_key(backend.key_prefix, "sub", topic, name);
}

std::string all_key(const RedisBackend& backend) {
  return redis_key(backend, {"subs:all"});
}

std::string owner_key(const RedisBackend& backend, const std::string& owner) {
  return redis_key(backend, {"subs:by_owner", owner});
}

// Keeps two outcomes apart: a reply without text means no document and gives nullopt, while text
// that does not decode is an error passed to the caller.
Result<std::optional<SubEntry>> decode_document(const RedisReply& reply) {
  if (reply.as_text() == nullptr) return std::optional<SubEntry>();
  return std::optional<SubEntry>(TRY(decode_sub_entry(reply.text)));
}

// The commands that remove one subscription and its index memberships.
void add_removal(const RedisBackend& backend, RedisPipeline& tx, const SubEntry& s) {
  const std::string member = subscription_member(s.topic, s.subscription_name);
  tx.add_ignored(RedisCommand{"DEL", document_key(backend, s.topic, s.subscription_name)});
  tx.add_ignored(RedisCommand{"SREM", subscriptions_by_topic_key(backend.key_prefix, s.topic), s.subscription_name});
  tx.add_ignored(RedisCommand{"SREM", all_key(backend), member});
  // The owner comes from the entry passed in, so that entry has to be the stored document; with
  // another owner the member would stay behind in the real owner's set.
  if (s.owner_worker_id) tx.add_ignored(RedisCommand{"SREM", owner_key(backend, *s.owner_worker_id), member});
}

// The registration with the stored document's cursor, active flag and created_at.
SubEntry kept_across_registration(const SubEntry& registration, const SubEntry& stored) {
  // Starting from the registration makes the caller's value the default: a field added to SubEntry
  // later is overwritten on re-registration unless it is also copied below.
  SubEntry next = registration;
  next.cursor = stored.cursor;
  next.active = stored.active;
  next.created_at = stored.created_at;
  return next;
}

// The pairs come in the order SMEMBERS answers, which Redis does not define, so callers that need
// an order must sort.
Result<std::vector<std::pair<std::string, std::string>>> all_pairs(const RedisBackend& backend, RedisConnection& conn) {
  auto members = TRY(conn.run_command(RedisCommand{"SMEMBERS", all_key(backend)}));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const RedisReply& member : members.elements) {
    if (member.as_text() == nullptr) continue;
    if (auto pair = split_subscription_member(member.text)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace

// Because the cycle repeats when the document changes underneath it, `change` can run several
// times. It must build its transaction from the argument alone and set any captured result afresh
// on each run.
Result<void> redis_update_subscription(const RedisBackend& backend, RedisConnection& conn, const std::string& topic,
                                       const std::string& name, const SubscriptionChange& change) {
  const std::string key = document_key(backend, topic, name);
  RedisPipeline reads;
  reads.add(RedisCommand{"GET", key});
  return redis_watched_update(conn, key, reads,
                              [&](std::vector<RedisReply>& read) -> Result<std::optional<RedisPipeline>> {
                                // The pipeline holds a single GET, so reply 0 is the document. A
                                // decode error returns here, before `change` is called.
                                return change(TRY(decode_document(read.at(0))));
                              });
}

Result<std::optional<SubEntry>> redis_load_subscription(const RedisBackend& backend, RedisConnection& conn,
                                                        const std::string& topic, const std::string& name) {
  return decode_document(TRY(conn.run_command(RedisCommand{"GET", document_key(backend, topic, name)})));
}

Result<void> redis_register_subscription(const RedisBackend& backend, const SubEntry& subscription) {
  const std::string member = subscription_member(subscription.topic, subscription.subscription_name);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return redis_update_subscription(
      backend, conn, subscription.topic, subscription.subscription_name,
      [&](const std::optional<SubEntry>& stored) -> Result<std::optional<RedisPipeline>> {
        // A first registration takes active and created_at from the caller; a repeated one has
        // them replaced by the stored values, so registering a paused subscription again leaves it
        // paused.
        SubEntry next = stored ? kept_across_registration(subscription, *stored) : subscription;
        if (!stored) next.cursor.reset();
        RedisPipeline tx = RedisPipeline::transaction();
        tx.add_ignored(RedisCommand{"SET", document_key(backend, next.topic, next.subscription_name),
                                    encode_sub_entry_json(next)});
        // SADD of a present member changes nothing, so the same commands serve first and repeated
        // registrations, and a repeated one also restores a missing index entry.
        tx.add_ignored(
            RedisCommand{"SADD", subscriptions_by_topic_key(backend.key_prefix, next.topic), next.subscription_name});
        tx.add_ignored(RedisCommand{"SADD", all_key(backend), member});
        // Moving from owner w1 to w2 removes the member from w1's set and adds it to w2's below.
        // With the owner left out the two values still differ, so only the removal runs; with the
        // same owner there is nothing to remove.
        if (stored && stored->owner_worker_id && stored->owner_worker_id != next.owner_worker_id) {
          tx.add_ignored(RedisCommand{"SREM", owner_key(backend, *stored->owner_worker_id), member});
        }
        if (next.owner_worker_id)
          tx.add_ignored(RedisCommand{"SADD", owner_key(backend, *next.owner_worker_id), member});
        return std::optional<RedisPipeline>(std::move(tx));
      });
}

Result<bool> redis_unsubscribe(const RedisBackend& backend, const std::string& topic, const std::string& name) {
  bool removed = false;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(redis_update_subscription(backend, conn, topic, name,
                                [&](const std::optional<SubEntry>& stored) -> Result<std::optional<RedisPipeline>> {
                                  // Assigned on each pass, so the answer reflects the last read:
                                  // if the document vanishes between two passes, the result is
                                  // false.
                                  removed = stored.has_value();
                                  if (!stored) return std::optional<RedisPipeline>();
                                  RedisPipeline tx = RedisPipeline::transaction();
                                  SubEntry keyed = *stored;
                                  // DEL and the topic and name index removals then follow the
                                  // arguments even when the document body names something else;
                                  // the owner still comes from the document.
                                  keyed.topic = topic;  // the key the document was found under
                                  keyed.subscription_name = name;
                                  add_removal(backend, tx, keyed);
                                  return std::optional<RedisPipeline>(std::move(tx));
                                }));
  return removed;
}

Result<bool> redis_set_subscription_active(const RedisBackend& backend, const std::string& topic,
                                           const std::string& name, bool active) {
  bool found = false;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(redis_update_subscription(
      backend, conn, topic, name, [&](const std::optional<SubEntry>& stored) -> Result<std::optional<RedisPipeline>> {
        found = stored.has_value();
        if (!stored) return std::optional<RedisPipeline>();
        SubEntry next = *stored;
        // Only the flag differs from what was just read, so a cursor stored by a concurrent change
        // is picked up by the next pass instead of being overwritten. The sets need no change,
        // because paused subscriptions stay listed and are filtered out when a topic is queried.
        next.active = active;
        RedisPipeline tx = RedisPipeline::transaction();
        tx.add_ignored(RedisCommand{"SET", document_key(backend, topic, name), encode_sub_entry_json(next)});
        return std::optional<RedisPipeline>(std::move(tx));
      }));
  return found;
}

// The result can be shorter than `pairs`, so its positions do not line up with them; callers take
// topic and name from the entries themselves.
Result<std::vector<SubEntry>> redis_load_subscriptions(const RedisBackend& backend, RedisConnection& conn,
                                                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SubEntry> out;
  if (pairs.empty()) return out;
  RedisPipeline reads;
  for (const auto& [topic, name] : pairs) reads.add(RedisCommand{"GET", document_key(backend, topic, name)});
  auto docs = TRY(conn.run_pipeline(reads));
  for (const RedisReply& doc : docs) {
    if (auto entry = TRY(decode_document(doc))) out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<SubEntry>> redis_list_subscriptions(const RedisBackend& backend) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The pairs are read completely before the documents, so one connection serves both steps.
  return redis_load_subscriptions(backend, conn, TRY(all_pairs(backend, conn)));
}

Result<std::vector<SubEntry>> redis_subscriptions_for_topic(const RedisBackend& backend, const std::string& topic) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto names = TRY(conn.run_command(RedisCommand{"SMEMBERS", subscriptions_by_topic_key(backend.key_prefix, topic)}));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const RedisReply& name : names.elements) {
    if (name.as_text() != nullptr) pairs.emplace_back(topic, name.text);
  }
  auto entries = TRY(redis_load_subscriptions(backend, conn, pairs));
  // The topic set also holds paused subscriptions, so the flag can be tested only after the
  // documents are loaded.
  std::erase_if(entries, [](const SubEntry& s) { return !s.active; });
  // Set members have no order of their own. Entries (created 5, b), (5, a) and (3, z) come out as
  // z, a, b.
  std::sort(entries.begin(), entries.end(), [](const SubEntry& a, const SubEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return entries;
}

Result<std::int64_t> redis_reap_ephemeral_subscriptions(const RedisBackend& backend,
                                                        const std::vector<std::string>& live_worker_ids,
                                                        std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const auto entries = TRY(redis_load_subscriptions(backend, conn, TRY(all_pairs(backend, conn))));
  // With now = 100000 the cutoff is 40000: a subscription created at 39999 can be reaped, one
  // created at 40000 stays.
  const std::int64_t cutoff = saturating_sub(now, kEphemeralGraceMs);
  RedisPipeline tx = RedisPipeline::transaction();
  std::int64_t reaped = 0;
  for (const SubEntry& s : entries) {
    // An entry without an owner is kept as well, since there is no worker whose absence could end
    // it.
    if (s.durable || !s.owner_worker_id || s.created_at >= cutoff) continue;  // durable outlives its owner
    if (std::find(live_worker_ids.begin(), live_worker_ids.end(), *s.owner_worker_id) != live_worker_ids.end()) {
      continue;
    }
    add_removal(backend, tx, s);
    ++reaped;
  }
  // All removals share one transaction, so a document and its index entries disappear together;
  // with nothing to reap no command is sent.
  if (reaped > 0) TRY(conn.run_pipeline(tx));
  return reaped;
}

Result<std::vector<SubscriptionBacklog>> redis_topic_backlog_stats(const RedisBackend& backend, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const auto entries = TRY(redis_load_subscriptions(backend, conn, TRY(all_pairs(backend, conn))));
  std::vector<SubscriptionBacklog> out;
  if (entries.empty()) return out;
  // Two pipelines keep the reply positions simple: `sizes` holds three replies per subscription,
  // `oldest` holds one.
  RedisPipeline sizes;
  RedisPipeline oldest;
  for (const SubEntry& s : entries) {
    const std::string pending = subscription_key(backend.key_prefix, "sub:pending", s.topic, s.subscription_name);
    sizes.add(RedisCommand{"ZCARD", pending});
    sizes.add(RedisCommand{"SCARD", subscription_key(backend.key_prefix, "sub:running", s.topic, s.subscription_name)});
    sizes.add(RedisCommand{"SCARD", subscription_key(backend.key_prefix, "sub:dead", s.topic, s.subscription_name)});
    // Sorted sets rank from the lowest score, so rank 0 is the oldest delivery. The reply is the
    // member followed by its score, or empty when nothing is pending.
    oldest.add(RedisCommand{"ZRANGE", pending, "0", "0", "WITHSCORES"});
  }
  const auto counts = TRY(conn.run_pipeline(sizes));
  const auto firsts = TRY(conn.run_pipeline(oldest));
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SubEntry& s = entries[i];
    SubscriptionBacklog row{s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable, 0, 0,
                            0,       std::nullopt};
    // The offsets follow the order in which the commands were added: entry 2 reads replies 6, 7
    // and 8. A reply that is not an integer counts as 0.
    row.pending = counts.at(3 * i).as_integer().value_or(0);
    row.running = counts.at(3 * i + 1).as_integer().value_or(0);
    row.dead = counts.at(3 * i + 2).as_integer().value_or(0);
    const auto& first = firsts.at(i).elements;
    // Without a member and score pair the age stays nullopt, which keeps an empty backlog distinct
    // from an age of 0.
    if (first.size() == 2 && first[1].as_text() != nullptr) {
      // Scores arrive as double text; the created_at they hold is truncated toward zero.
      const auto score = static_cast<std::int64_t>(std::strtod(first[1].text.c_str(), nullptr));
      // With now = 5000, a score of 4200 gives an age of 800, and a score of 5300, ahead of this
      // clock, gives 0 instead of -300.
      row.oldest_pending_age_ms = std::max<std::int64_t>(saturating_sub(now, score), 0);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarvok

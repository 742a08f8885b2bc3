/*
 * Stores periodic tasks as documents and mirrors the enabled ones in a sorted set scored by next
 * run time. Registering, pausing and advancing share one watched read-change-write helper, whose
 * callback turns the stored document into the new one or declines to write. Deletion reads nothing
 * first and sends its two commands directly. The due query reads the sorted set and then the
 * documents, and lets the document decide whenever the two disagree. Both readers rebuild the key
 * from the document's own fields before accepting it.
 */
#include "storage/redis/periodic.hpp"

#include <fmt/format.h>

#include <functional>

#include "storage/redis/keys.hpp"
#include "storage/redis/scan.hpp"
#include "storage/redis/watched.hpp"
#include "storage/registration_checks.hpp"

namespace tarvok {

namespace {

std::string due_key(const RedisBackend& backend) {
  return redis_key(backend, {"periodic:due"});
}

// The new document from the stored one (nullopt when there is none); nullopt means write nothing.
using PeriodicChange = std::function<std::optional<PeriodicEntry>(std::optional<PeriodicEntry> stored)>;

// The watched cycle on one task key: the document and its due entry in one MULTI/EXEC.
Result<void> update_periodic(const RedisBackend& backend, const std::string& key, const PeriodicChange& change) {
  // WATCH belongs to a connection, so the read and the transaction that depends on it have to
  // share this one.
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline reads;
  reads.add(RedisCommand{"GET", key});
  return redis_watched_update(
      conn, key, reads, [&](std::vector<RedisReply>& read) -> Result<std::optional<RedisPipeline>> {
        std::optional<PeriodicEntry> stored;
        // A reply without text leaves `stored` empty, which the callbacks take as no such task. A
        // document that fails to decode ends the update here, before any write is queued.
        if (const std::string* doc = read.at(0).as_text()) stored = TRY(decode_periodic_doc(*doc));
        auto next = change(std::move(stored));
        if (!next) return std::optional<RedisPipeline>();
        RedisPipeline write = RedisPipeline::transaction();
        write.add_ignored(RedisCommand{"SET", key, TRY(encode_periodic_doc(*next))});
        // ZADD also rescores a member already present, so first registration, resume and advance
        // need no separate cases. ZREM of an absent member does nothing, so pausing twice is
        // harmless.
        if (next->enabled) {
          write.add_ignored(std::move(RedisCommand{"ZADD", due_key(backend)}.arg(next->next_run).arg(key)));
        } else {
          write.add_ignored(RedisCommand{"ZREM", due_key(backend), key});
        }
        return std::optional<RedisPipeline>(std::move(write));
      });
}

bool same_schedule(const PeriodicEntry& a, const PeriodicEntry& b) {
  return a.cron_expr == b.cron_expr && a.timezone == b.timezone;
}

// An empty result lets the callers skip a key whose document vanished after they learned of it; a
// document that does not decode is an error that ends their whole call.
Result<std::optional<PeriodicEntry>> decode_listed(const RedisReply& doc) {
  if (doc.as_text() == nullptr) return std::optional<PeriodicEntry>();
  return std::optional<PeriodicEntry>(TRY(decode_periodic_entry(doc.text)));
}

}  // namespace

Result<void> redis_register_periodic(const RedisBackend& backend, const PeriodicEntry& entry) {
  TRY(check_periodic_registration(entry));
  return update_periodic(backend, periodic_key(backend.key_prefix, entry.namespace_, entry.name),
                         [&](std::optional<PeriodicEntry> stored) {
                           PeriodicEntry next = entry;
                           if (stored) {
                             next.enabled = stored->enabled;
                             next.last_run = stored->last_run;
                             // With a stored next_run of 1000 and a new one of 9000, an unchanged
                             // schedule keeps 1000, so registering again does not postpone a
                             // pending run. A changed schedule takes 9000.
                             if (same_schedule(*stored, entry)) next.next_run = stored->next_run;
                           }
                           return std::optional<PeriodicEntry>(std::move(next));
                         });
}

Result<std::vector<PeriodicEntry>> redis_list_periodic(const RedisBackend& backend,
                                                       const std::optional<std::string>& ns) {
  const std::string index = due_key(backend);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<PeriodicEntry> out;
  TRY(redis_scan_keys(conn, redis_key(backend, {"periodic", ""}), [&](const std::string& key) -> Result<void> {
    // The index shares the scanned prefix and is a sorted set, on which GET would answer a type
    // error and fail the listing.
    if (key == index) return {};
    auto entry = TRY(decode_listed(TRY(conn.run_command(RedisCommand{"GET", key}))));
    // Rebuilding the key keeps a document copied under a foreign key from listing its task twice.
    if (entry && entry->namespace_ == ns && periodic_key(backend.key_prefix, entry->namespace_, entry->name) == key) {
      out.push_back(std::move(*entry));
    }
    return {};
  }));
  return out;
}

Result<bool> redis_delete_periodic(const RedisBackend& backend, const std::optional<std::string>& ns,
                                   const std::string& name) {
  const std::string key = periodic_key(backend.key_prefix, ns, name);
  RedisPipeline pipeline;
  // The ZREM reply is ignored, so the DEL count is reply 0: 1 when the document existed, 0
  // otherwise.
  pipeline.add(RedisCommand{"DEL", key});
  pipeline.add_ignored(RedisCommand{"ZREM", due_key(backend), key});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto replies = TRY(conn.run_pipeline(pipeline));
  return replies.at(0).as_integer().value_or(0) > 0;
}

Result<bool> redis_set_periodic_enabled(const RedisBackend& backend, const std::optional<std::string>& ns,
                                        const std::string& name, bool enabled) {
  bool found = false;
  TRY(update_periodic(backend, periodic_key(backend.key_prefix, ns, name), [&](std::optional<PeriodicEntry> stored) {
    // Assigned on both outcomes, so the flag describes the callback's latest run.
    found = stored.has_value();
    if (stored) stored->enabled = enabled;
    return stored;
  }));
  return found;
}

Result<std::vector<PeriodicEntry>> redis_due_periodic_tasks(const RedisBackend& backend, std::int64_t now,
                                                            const std::optional<std::string>& ns) {
  const std::string index = due_key(backend);
  const std::string own_keys = redis_key(backend, {"periodic", ""});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Both bounds are inclusive, so a task scored exactly `now` is due. Members come back by
  // ascending score, and the loops below keep that order.
  auto members = TRY(conn.run_command(std::move(RedisCommand{"ZRANGEBYSCORE", index, "-inf"}.arg(now))));
  std::vector<std::string> keys;
  RedisCommand strays{"ZREM", index};
  RedisPipeline reads;
  for (const RedisReply& member : members.elements) {
    if (member.as_text() == nullptr) continue;
    if (!member.text.starts_with(own_keys)) {
      strays.arg(member.text);
      continue;
    }
    // `keys` and `reads` grow together, which is what lets docs.at(i) be matched with keys[i]
    // below.
    keys.push_back(member.text);
    reads.add(RedisCommand{"GET", member.text});
  }
  std::vector<PeriodicEntry> out;
  if (!reads.empty()) {
    auto docs = TRY(conn.run_pipeline(reads));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto entry = TRY(decode_listed(docs.at(i)));
      // The index was read before the documents: one advanced in between is no longer due.
      if (!entry || !entry->enabled || entry->next_run > now) continue;
      if (periodic_key(backend.key_prefix, entry->namespace_, entry->name) != keys[i]) continue;
      if (ns && entry->namespace_ != ns) continue;
      out.push_back(std::move(*entry));
    }
  }
  // The command starts with two arguments, its name and the index, so more than two means at least
  // one stray was added.
  if (strays.args.size() > 2) TRY(conn.run_command(strays));
  return out;
}

Result<bool> redis_advance_periodic(const RedisBackend& backend, const std::optional<std::string>& ns,
                                    const std::string& name, std::int64_t last_run, std::int64_t next_run,
                                    std::int64_t expected_next_run) {
  bool advanced = false;
  TRY(update_periodic(backend, periodic_key(backend.key_prefix, ns, name), [&](std::optional<PeriodicEntry> stored) {
    // If two schedulers both saw 1000 and the first stored 1060, the second finds 1060 here,
    // writes nothing and answers false.
    advanced = stored && stored->next_run == expected_next_run;
    if (!advanced) return std::optional<PeriodicEntry>();
    stored->last_run = last_run;
    stored->next_run = next_run;
    return stored;
  }));
  return advanced;
}

}  // namespace tarvok

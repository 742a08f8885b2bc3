#pragma once
// Four small stores on Redis: paused queues per namespace, token buckets, per-task circuit
// breakers and the settings hash. Each operation is one command, one pipeline or one script on
// one pooled connection; the bucket update and the settings compare-and-set are scripts, so they
// decide and write atomically however many processes share the keyspace.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

Result<void> redis_pause_queue(const RedisBackend& backend, const std::optional<std::string>& ns,
                               const std::string& queue);
Result<void> redis_resume_queue(const RedisBackend& backend, const std::optional<std::string>& ns,
                                const std::string& queue);
// In the order Redis answers.
Result<std::vector<std::string>> redis_list_paused_queues(const RedisBackend& backend,
                                                          const std::optional<std::string>& ns);

// Refills rate_limit:<bucket> by the time since its last refill (never below nothing, never above
// max_tokens; the stored capacity and rate give way to these), then takes `count` tokens at once
// or none. The refill is stored either way. `now` is ms since the epoch.
Result<bool> redis_take_rate_limit_tokens(const RedisBackend& backend, const std::string& bucket, std::uint32_t count,
                                          double max_tokens, double refill_rate, std::int64_t now);

Result<std::optional<CircuitBreakerState>> redis_load_circuit_breaker(const RedisBackend& backend,
                                                                      const std::string& task_name);
// In the order of cb:all; members whose document is gone are skipped; one undecodable document
// fails the listing.
// A read of cb:<task> decoded: none for a nil reply; a Redis error for a reply that is no text.
Result<std::optional<CircuitBreakerState>> redis_breaker_of_reply(const RedisReply& doc);
Result<std::vector<CircuitBreakerState>> redis_list_circuit_breakers(const RedisBackend& backend);
// The document and the cb:all membership in one plain pipeline (a failure midway may leave the
// document without its membership; the next save adds it).
Result<void> redis_save_circuit_breaker(const RedisBackend& backend, const CircuitBreakerState& state);

Result<std::optional<std::string>> redis_get_setting(const RedisBackend& backend, const std::string& key);
Result<void> redis_set_setting(const RedisBackend& backend, const std::string& key, const std::string& value);
Result<std::map<std::string, std::string>> redis_list_settings(const RedisBackend& backend);
// True when a field was removed.
Result<bool> redis_delete_setting(const RedisBackend& backend, const std::string& key);
// One compare-and-set attempt: with `expected` the field must hold it, without it the field must
// be absent; true when `value` was written.
Result<bool> redis_set_setting_if(const RedisBackend& backend, const std::string& key,
                                  const std::optional<std::string>& expected, const std::string& value);

}  // namespace tarvok

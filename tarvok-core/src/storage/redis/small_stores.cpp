/*
 * Keeps the small pieces of shared state in Redis: paused queues in sets, rate-limit buckets and
 * circuit breakers as JSON documents, and dashboard settings in one hash. Each public operation
 * that talks to Redis checks out its own connection. Where a write depends on what is stored, as
 * for tokens and conditional settings, a Lua script does both steps on the server, so no other
 * client can come between them. Breakers are stored twice over, as a document per task and as a
 * name in a set that the listing walks.
 */
#include "storage/redis/small_stores.hpp"

#include <fmt/format.h>

#include "redis_client/script.hpp"
#include "storage/redis/keys.hpp"

namespace tarvok {

namespace {

// KEYS[1] the bucket; ARGV: now (ms), max_tokens, refill_rate, bucket name, count.
const RedisScript& token_bucket_script() {
  // A missing bucket starts full. With a maximum of 10, a rate of 2 per second, 1 token left and
  // last_refill 1000, a call at 2500 adds 1.5 * 2 = 3 tokens and has 4: a request for 3 leaves 1,
  // a request for 5 is refused and 4 are stored. The refill is written on refusal too, together
  // with the new last_refill, so waiting time is neither lost nor counted twice. Time that runs
  // backwards counts as no time passed, and a lowered maximum cuts the balance at once.
  static const RedisScript script(R"lua(local raw = redis.call('GET', KEYS[1])
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local refill_rate = tonumber(ARGV[3])
local count = tonumber(ARGV[5])
local tokens = max_tokens
local last_refill = now
if raw then
  local state = cjson.decode(raw)
  tokens = tonumber(state.tokens)
  last_refill = tonumber(state.last_refill)
  if tokens == nil or last_refill == nil then
    return redis.error_reply('token bucket ' .. ARGV[4] .. ' holds non-numeric tokens or last_refill')
  end
end
local elapsed_ms = math.max(0, now - last_refill)
tokens = math.min(max_tokens, tokens + elapsed_ms / 1000.0 * refill_rate)
local acquired = 0
if tokens >= count then
  tokens = tokens - count
  acquired = 1
end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = tokens, max_tokens = max_tokens,
  refill_rate = refill_rate, last_refill = now}))
return acquired)lua");
  return script;
}

// KEYS[1] the settings hash; ARGV: key, "1" when an expected value is given, expected, new value.
const RedisScript& setting_cas_script() {
  // HGET answers false in Lua for an absent field. With an expected value the field must exist and
  // equal it; without one the field must be absent. The separate "1" or "0" flag is needed because
  // an empty string is itself a possible expected value.
  static const RedisScript script(
      "local current = redis.call('HGET', KEYS[1], ARGV[1])\n"
      "if ARGV[2] == '1' then\n"
      "if current == false or current ~= ARGV[3] then\n"
      "return 0\n"
      "end\n"
      "elseif current ~= false then\n"
      "return 0\n"
      "end\n"
      "redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])\n"
      "return 1");
  return script;
}

// One hash holds all settings, so a single HGETALL can list them.
std::string settings_key(const RedisBackend& backend) {
  return redis_key(backend, {"dashboard:settings"});
}

CoreError store_unexpected_reply(std::string_view command) {
  return core_error::Redis{fmt::format("{} answered an unexpected reply", command)};
}

Result<std::vector<std::string>> store_texts_of(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) return std::unexpected(store_unexpected_reply(command));
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const auto& element : reply.elements) {
    // One element that is not text fails the whole reply, rather than returning a list with a gap.
    if (element.as_text() == nullptr) return std::unexpected(store_unexpected_reply(command));
    out.push_back(element.text);
  }
  return out;
}

Result<std::optional<CircuitBreakerState>> load_breaker(const RedisBackend& backend, RedisConnection& conn,
                                                        const std::string& task_name) {
  // A stored breaker and an absent one both pass through redis_breaker_of_reply, which tells them
  // apart.
  return redis_breaker_of_reply(TRY(conn.run_command(RedisCommand{"GET", breaker_key(backend.key_prefix, task_name)})));
}

}  // namespace

Result<void> redis_pause_queue(const RedisBackend& backend, const std::optional<std::string>& ns,
                               const std::string& queue) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Pausing a paused queue again changes nothing, because the set holds each name once.
  TRY(conn.run_command(RedisCommand{"SADD", paused_queues_key(backend.key_prefix, ns), queue}));
  return {};
}

Result<void> redis_resume_queue(const RedisBackend& backend, const std::optional<std::string>& ns,
                                const std::string& queue) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Resuming a queue that is not paused succeeds and does nothing.
  TRY(conn.run_command(RedisCommand{"SREM", paused_queues_key(backend.key_prefix, ns), queue}));
  return {};
}

Result<std::vector<std::string>> redis_list_paused_queues(const RedisBackend& backend,
                                                          const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto members = TRY(conn.run_command(RedisCommand{"SMEMBERS", paused_queues_key(backend.key_prefix, ns)}));
  // Redis answers an empty array for a missing set, so a namespace without paused queues gives an
  // empty list and no error.
  return store_texts_of(members, "SMEMBERS");
}

Result<bool> redis_take_rate_limit_tokens(const RedisBackend& backend, const std::string& bucket, std::uint32_t count,
                                          double max_tokens, double refill_rate, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The time comes from the caller, not from the Redis server, so callers sharing a bucket need
  // clocks that agree. The argument order must match the ARGV positions in the script.
  auto acquired = TRY(conn.run_script(token_bucket_script(), {redis_key(backend, {"rate_limit", bucket})},
                                      {fmt::format("{}", now), fmt::format("{}", max_tokens),
                                       fmt::format("{}", refill_rate), bucket, fmt::format("{}", count)}));
  return acquired.as_integer() == 1;
}

Result<std::optional<CircuitBreakerState>> redis_load_circuit_breaker(const RedisBackend& backend,
                                                                      const std::string& task_name) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return load_breaker(backend, conn, task_name);
}

Result<std::optional<CircuitBreakerState>> redis_breaker_of_reply(const RedisReply& doc) {
  // An absent breaker is a valid answer, an empty optional; a reply of the wrong type or a
  // document that does not decode is an error.
  if (doc.is_nil()) return std::optional<CircuitBreakerState>();
  if (doc.as_text() == nullptr) return std::unexpected(store_unexpected_reply("GET"));
  return std::optional<CircuitBreakerState>(TRY(decode_circuit_breaker_state(doc.text)));
}

Result<std::vector<CircuitBreakerState>> redis_list_circuit_breakers(const RedisBackend& backend) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto members = TRY(conn.run_command(RedisCommand{"SMEMBERS", redis_key(backend, {"cb:all"})}));
  std::vector<CircuitBreakerState> out;
  for (const std::string& task : TRY(store_texts_of(members, "SMEMBERS"))) {
    auto state = TRY(load_breaker(backend, conn, task));
    // The name set and the documents are read separately, so a name without a document is passed
    // over.
    if (state) out.push_back(std::move(*state));
  }
  return out;
}

Result<void> redis_save_circuit_breaker(const RedisBackend& backend, const CircuitBreakerState& state) {
  // Encoded before a connection is taken, so none is held during that work.
  const std::string doc = encode_circuit_breaker_state_json(state);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  pipeline.add(RedisCommand{"SET", breaker_key(backend.key_prefix, state.task_name), doc});
  // The set entry is what makes the breaker show up in the listing; loading it by task name works
  // from the document alone.
  pipeline.add(RedisCommand{"SADD", redis_key(backend, {"cb:all"}), state.task_name});
  TRY(conn.run_pipeline(pipeline));
  return {};
}

Result<std::optional<std::string>> redis_get_setting(const RedisBackend& backend, const std::string& key) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto value = TRY(conn.run_command(RedisCommand{"HGET", settings_key(backend), key}));
  // An absent setting gives an empty optional, which keeps it distinct from a setting stored as an
  // empty string.
  if (value.is_nil()) return std::optional<std::string>();
  if (value.as_text() == nullptr) return std::unexpected(store_unexpected_reply("HGET"));
  return std::optional<std::string>(std::move(value.text));
}

Result<void> redis_set_setting(const RedisBackend& backend, const std::string& key, const std::string& value) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Overwrites whatever is stored; redis_set_setting_if is the variant that checks the old value
  // first.
  TRY(conn.run_command(RedisCommand{"HSET", settings_key(backend), key, value}));
  return {};
}

Result<std::map<std::string, std::string>> redis_list_settings(const RedisBackend& backend) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto fields = TRY(store_texts_of(TRY(conn.run_command(RedisCommand{"HGETALL", settings_key(backend)})), "HGETALL"));
  // HGETALL answers names and values in turn. An odd count would make the loop below read one past
  // the end.
  if (fields.size() % 2 != 0) return std::unexpected(store_unexpected_reply("HGETALL"));
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < fields.size(); i += 2) out[std::move(fields[i])] = std::move(fields[i + 1]);
  return out;
}

Result<bool> redis_delete_setting(const RedisBackend& backend, const std::string& key) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto removed = TRY(conn.run_command(RedisCommand{"HDEL", settings_key(backend), key}));
  // HDEL answers how many fields it removed, so false means that the setting did not exist.
  return removed.as_integer().value_or(0) > 0;
}

Result<bool> redis_set_setting_if(const RedisBackend& backend, const std::string& key,
                                  const std::optional<std::string>& expected, const std::string& value) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto written = TRY(conn.run_script(setting_cas_script(), {settings_key(backend)},
                                     {key, expected ? "1" : "0", expected.value_or(""), value}));
  return written.as_integer() == 1;
}

}  // namespace tarvok

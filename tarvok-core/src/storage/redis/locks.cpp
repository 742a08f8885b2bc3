/*
 * Keeps named leases as Redis hashes, with every decision about who holds one made inside a Lua
 * script that Redis runs as a single step. Each public function checks out its own connection,
 * builds the key with lock_key and turns the script's 1 or 0 into its result, so no state is held
 * between calls. Callers supply the clock as `now` or `cutoff`, and acquire and extend derive the
 * expiry from it with lock_expiry. That expiry is written twice, as the `expires_at` field the
 * scripts compare and as the key's own expiry on the server, and the two must stay equal.
 */
#include "storage/redis/locks.hpp"

#include <fmt/format.h>

#include "redis_client/script.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/scan.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"

namespace tarvok {

namespace {

// The expiry goes to PEXPIREAT as the decimal text it came in: a Lua number loses the digits of a
// time beyond 2^53 ms and would turn a very long lease into a refused command.

// KEYS[1] lock:<name>, KEYS[2] the name; ARGV: owner, acquired_at, expires_at, now.
const RedisScript& acquire_script() {
  // The comparison is strict: a lease with expires_at 1500 is refused at now 1499 and taken over
  // at now 1500. A missing key makes HGET return false, which skips the refusal. HSET then writes
  // all four fields, so nothing of a former owner survives a takeover.
  static const RedisScript script(
      "local key = KEYS[1]\n"
      "local owner = ARGV[1]\n"
      "local acquired_at = ARGV[2]\n"
      "local expires_at = ARGV[3]\n"
      "local now = ARGV[4]\n"
      "local existing_expires = redis.call('HGET', key, 'expires_at')\n"
      "if existing_expires and tonumber(existing_expires) > tonumber(now) then\n"
      "return 0\n"
      "end\n"
      "redis.call('HSET', key, 'lock_name', KEYS[2], 'owner_id', owner,\n"
      "'acquired_at', acquired_at, 'expires_at', expires_at)\n"
      "redis.call('PEXPIREAT', key, expires_at)\n"
      "return 1");
  return script;
}

// KEYS[1] lock:<name>; ARGV: owner, new expires_at.
const RedisScript& extend_script() {
  // Only the owner is compared, not the time: a lease counts as alive as long as its key exists.
  // acquired_at keeps its first value through every extension.
  static const RedisScript script(
      "local key = KEYS[1]\n"
      "local owner = ARGV[1]\n"
      "local new_expires = ARGV[2]\n"
      "local current = redis.call('HGET', key, 'owner_id')\n"
      "if current == owner then\n"
      "redis.call('HSET', key, 'expires_at', new_expires)\n"
      "redis.call('PEXPIREAT', key, new_expires)\n"
      "return 1\n"
      "end\n"
      "return 0");
  return script;
}

// KEYS[1] lock:<name>; ARGV: owner.
const RedisScript& release_script() {
  // The owner check protects a successor: if A's lease ran out and B acquired the name, A's late
  // release finds B's owner_id and returns 0.
  static const RedisScript script(
      "local key = KEYS[1]\n"
      "local owner = ARGV[1]\n"
      "local current = redis.call('HGET', key, 'owner_id')\n"
      "if current == owner then\n"
      "redis.call('DEL', key)\n"
      "return 1\n"
      "end\n"
      "return 0");
  return script;
}

// KEYS[1] a lock key; ARGV[1] the cut-off.
const RedisScript& reap_script() {
  // expires_at is read again here because the lease may have been renewed after SCAN reported its
  // key. A hash without the field is left alone.
  static const RedisScript script(
      "local exp = redis.call('HGET', KEYS[1], 'expires_at')\n"
      "if exp and tonumber(exp) <= tonumber(ARGV[1]) then\n"
      "redis.call('DEL', KEYS[1])\n"
      "return 1\n"
      "end\n"
      "return 0");
  return script;
}

}  // namespace

Result<bool> redis_acquire_lock(const RedisBackend& backend, const std::string& lock_name, const std::string& owner_id,
                                std::uint64_t ttl_ms, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string at = fmt::format("{}", now);
  auto reply = TRY(conn.run_script(acquire_script(), {lock_key(backend.key_prefix, lock_name), lock_name},
                                   {owner_id, at, fmt::format("{}", lock_expiry(now, ttl_ms)), at}));
  // A reply that is not an integer compares unequal to 1 and so reads as not acquired.
  return reply.as_integer() == 1;
}

Result<bool> redis_extend_lock(const RedisBackend& backend, const std::string& lock_name, const std::string& owner_id,
                               std::uint64_t ttl_ms, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto reply = TRY(conn.run_script(extend_script(), {lock_key(backend.key_prefix, lock_name)},
                                   {owner_id, fmt::format("{}", lock_expiry(now, ttl_ms))}));
  return reply.as_integer() == 1;
}

Result<bool> redis_release_lock(const RedisBackend& backend, const std::string& lock_name,
                                const std::string& owner_id) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto reply = TRY(conn.run_script(release_script(), {lock_key(backend.key_prefix, lock_name)}, {owner_id}));
  return reply.as_integer() == 1;
}

Result<std::optional<sql::DistributedLockRow>> redis_get_lock_info(const RedisBackend& backend,
                                                                   const std::string& lock_name) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto hash = TRY(conn.run_command(RedisCommand{"HGETALL", lock_key(backend.key_prefix, lock_name)}));
  // HGETALL answers a missing key with an empty array, so this is the "no such lock" case, not an
  // error.
  if (hash.elements.empty()) return std::optional<sql::DistributedLockRow>();
  sql::DistributedLockRow row;
  // The reply alternates field and value; the `i + 1` bound keeps an unpaired last element from
  // being read past the end.
  for (std::size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    const std::string& field = hash.elements[i].text;
    std::string& value = hash.elements[i + 1].text;
    if (field == "lock_name") {
      row.lock_name = std::move(value);
    } else if (field == "owner_id") {
      row.owner_id = std::move(value);
    } else if (field == "acquired_at") {
      row.acquired_at = parse_signed_decimal(value).value_or(0);
    } else if (field == "expires_at") {
      row.expires_at = parse_signed_decimal(value).value_or(0);
    }
  }
  return std::optional<sql::DistributedLockRow>(std::move(row));
}

Result<std::int64_t> redis_reap_expired_locks(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string at = fmt::format("{}", cutoff);
  std::int64_t deleted = 0;
  TRY(redis_scan_keys(conn, redis_key(backend, {"lock", ""}), [&](const std::string& key) -> Result<void> {
    // SCAN may report a key twice; the second run finds it deleted and adds 0, so the count stays
    // exact.
    deleted += TRY(conn.run_script(reap_script(), {key}, {at})).as_integer().value_or(0);
    return {};
  }));
  return deleted;
}

}  // namespace tarvok

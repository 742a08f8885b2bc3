#pragma once
// The PostgreSQL backend record: one schema of one server behind a pool of connections, with the
// namespace quotas the quota gate read recently. Copies share the pool and the cache and keep their
// own schema and URL texts; the pool closes with the last copy. Every operation checks a
// connection out with checkout_connection, which makes sure its search path names the schema.
#include "storage/postgres/backend_only.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"
#include "storage/postgres/claim_join.hpp"
#include "storage/postgres/pool.hpp"
#include "storage/process_state.hpp"
#include "storage/push_listener.hpp"
#include "storage/records.hpp"

namespace tarvok {

// The fewest jobs this process claims between two vacuums of `jobs` of its own, and the most time
// a vacuum may take per job claimed between it and the next (see pg_claim_pass).
inline constexpr std::int64_t kPgVacuumJobsEvery = 4096;
inline constexpr std::int64_t kPgVacuumMicrosPerClaim = 10;

// The jobs this process may still claim before it vacuums `jobs`, and whether it is vacuuming.
struct PgJobsVacuumPace {
  std::atomic<std::int64_t> claims_left{kPgVacuumJobsEvery};
  std::atomic<bool> running{false};
};

struct PostgresStorage {
  std::shared_ptr<PgPool> pool;
  std::string schema;
  std::shared_ptr<QuotaCache> quota_cache;
  std::string url;
  std::shared_ptr<PgJobsVacuumPace> jobs_vacuum = std::make_shared<PgJobsVacuumPace>();
  std::shared_ptr<PgClaimJoin> claim_join = std::make_shared<PgClaimJoin>();
};

// Pool settings tests may shorten; a queue always opens with the defaults.
struct PgOpenOptions {
  std::chrono::milliseconds checkout_timeout{10000};
  PgPoolConfig::Clock clock;
};

// The longest schema name PostgreSQL keeps whole; a longer one would be truncated and could then
// name another queue's schema.
inline constexpr std::size_t kPgMaxIdentifierBytes = 63;

// Config errors, before any connection: "Schema name cannot be empty", "Invalid schema name '{}':
// only alphanumeric characters and underscores are allowed" (ASCII letters, digits and "_" only),
// "Invalid schema name '{}': at most 63 bytes are allowed", and for information_schema and the
// names PostgreSQL reserves (pg_...) "Invalid schema name '{}': it names one of PostgreSQL's system
// schemas; give the queue a schema of its own".
Result<void> pg_validate_schema(std::string_view schema);

// Validates the schema, builds the pool of at most `pool_size` connections (Config "max_size must
// be positive" for 0) and waits for its first connection, then migrates when `auto_migrate`.
// A connection string libpq cannot read is a Config error; connection failures are the Pool error
// of the pool (at once for a lasting refusal), with the URL's credentials scrubbed.
Result<PostgresStorage> pg_open(const std::string& url, std::size_t pool_size, const std::string& schema,
                                bool auto_migrate, const PgOpenOptions& options = {});

// A pooled connection whose search path names the schema (which need not exist yet): set once per
// connection and schema, not at every checkout. The Pool error when none comes in time; the
// Storage error of a failing SET search_path (the connection then goes back to the pool).
Result<PooledPgConnection> checkout_connection(const PostgresStorage& storage);

// `name` as a double-quoted identifier, inner double quotes doubled.
std::string pg_quote_identifier(std::string_view name);

// Whether the migration ledger exists in the schema: a catalogue read, never DDL.
Result<bool> pg_is_migrated(const PostgresStorage& storage);

// Creates the schema when missing (a lost creation race is retried once), applies the core
// migrations the ledger lacks, then archives every finished job left in `jobs`. Several processes
// may migrate one schema at once: each migration is applied exactly once.
Result<MigrationReport> pg_migrate(const PostgresStorage& storage);

// A channel that receives one wake every 250 ms, never holding more than one; the ticking thread
// ("tarvok-pg-wake") stops and is joined when the listener is dropped.
ChannelPushListener pg_start_push_ticker(std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace tarvok

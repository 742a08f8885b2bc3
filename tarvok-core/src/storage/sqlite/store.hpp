#pragma once
// The SQLite backend record: one database file behind a pool of connections, with the in-process
// wake state its scheduler waits on. Copies share everything; the pool closes with the last copy.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "storage/sqlite/pool.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

// Namespace quotas read recently, by namespace (the absent namespace is a key of its own), with
// the monotonic time each was read. Only the quota gate uses it.
struct SqliteQuotaCache {
  std::mutex mu;
  std::map<std::optional<std::string>, std::pair<std::chrono::steady_clock::time_point, std::optional<NamespaceQuota>>>
      entries;
};

// Future wake times of the local scheduler and whether a due job arrived; taken and reset by the
// scheduler's run loop.
struct SqliteWakeState {
  static constexpr std::size_t kMaxWakeTimes = 1024;

  std::mutex mu;
  std::vector<std::int64_t> wake_times;
  bool woken = false;

  // Records a future wake time; dropped when kMaxWakeTimes are already held (regular polling still
  // finds the job).
  void offer(std::int64_t at_ms) {
    std::lock_guard lock(mu);
    if (wake_times.size() < kMaxWakeTimes) wake_times.push_back(at_ms);
  }
};

struct SqliteStorage {
  std::shared_ptr<SqlitePool> pool;
  std::shared_ptr<SqliteQuotaCache> quota_cache;
  std::shared_ptr<NotifySignal> wake_signal;
  std::shared_ptr<SqliteWakeState> wake_state;
  // Set once a push listener runs on this storage; completions then wake in-process dependents.
  std::shared_ptr<std::atomic<bool>> push_dispatch;
};

// The per-connection set-up: WAL journal, 5 s busy time-out, 64 MiB journal size limit,
// synchronous NORMAL, each one statement, stopping at the first failure.
struct SqlitePragmaCustomizer {
  static Result<void> on_acquire(SqliteConnection& connection);
  static constexpr std::string_view debug_name() { return "SqlitePragmaCustomizer"; }
};

// Pool settings tests may shorten; the queue always opens with the defaults.
struct SqliteOpenOptions {
  std::chrono::milliseconds checkout_timeout{30000};
  SqlitePoolConfig::Clock clock;
};

// What a migration run did.
struct MigrationReport {
  std::vector<std::string> applied;
  std::vector<std::string> workflow_applied;  // always empty on SQLite
  std::int64_t archived_jobs = 0;
  bool schemaless = false;

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

// Opens `path` (created when missing) with `pool_size` connections, all opened at once; migrates
// when `auto_migrate` is set. A pool that cannot open its connections in time is the Pool error.
Result<SqliteStorage> sqlite_open(const std::string& path, std::size_t pool_size, bool auto_migrate,
                                  const SqliteOpenOptions& options = {});

// Applies the core migrations the file lacks, then archives every finished job left in `jobs`.
Result<MigrationReport> sqlite_migrate(const SqliteStorage& storage);

// Whether the migration ledger exists: a catalog read, never DDL.
Result<bool> sqlite_is_migrated(const SqliteStorage& storage);

}  // namespace tarvok

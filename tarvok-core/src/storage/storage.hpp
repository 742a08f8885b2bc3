#pragma once
// The storage handle: one value whose variant names the backend. Every operation here matches on
// the variant and calls that backend's function; operations this file does not carry are matched
// by their callers at the call site.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

class Storage {
 public:
  using Backend = std::variant<SqliteStorage>;

  explicit Storage(Backend backend) : backend_(std::move(backend)) {}

  const Backend& backend() const { return backend_; }

  // The backend's core migrations with the archive sweep they end in, then check_storage_contract.
  // A contract failure discards the report; the migrations stay applied.
  Result<MigrationReport> migrate() const;
  // Fails when the stored contract floor is above what this build speaks, or does not parse.
  Result<void> check_storage_contract() const;

  // The enqueues callers outside the storage layer use.
  Result<Job> enqueue(EnqueueRequest request) const;
  Result<UniqueEnqueued> enqueue_unique(EnqueueRequest request) const;
  Result<Job> enqueue_debounced(EnqueueRequest request, const DebounceOptions& options) const;
  Result<std::vector<Job>> enqueue_batch(std::vector<EnqueueRequest> requests) const;

  // The backend enqueues with the in-process wake of the SQLite schedulers.
  Result<Job> enqueue_ungated(EnqueueRequest request) const;
  Result<UniqueEnqueued> enqueue_unique_ungated(EnqueueRequest request) const;
  Result<Job> enqueue_debounced_ungated(EnqueueRequest request, const DebounceOptions& options) const;
  Result<std::vector<Job>> enqueue_batch_ungated(std::vector<EnqueueRequest> requests) const;

 private:
  Backend backend_;
};

// A second handle on the same storage: pools, caches and wake state are shared.
inline Storage clone_storage(const Storage& storage) {
  return storage;
}

// The floor stored under "contract:min_sdk" (2 when absent); the setting's read error unchanged, or
// the Config error of a value that is not a contract level.
Result<std::uint32_t> read_contract_floor(const Storage& storage);

}  // namespace tarvok

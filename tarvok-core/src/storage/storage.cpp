#include "storage/storage.hpp"

#include <set>
#include <tuple>

#include "storage/contract.hpp"
#include "storage/sqlite/settings.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// Wakes this process's schedulers for a job due at `due`: a future time is recorded, a due job
// sets the flag; either way one waiting run loop is notified.
void sqlite_wake_at(const SqliteStorage& s, std::int64_t due, std::int64_t now) {
  if (now < due) {
    s.wake_state->offer(due);
  } else {
    std::lock_guard lock(s.wake_state->mu);
    s.wake_state->woken = true;
  }
  s.wake_signal->notify_one();
}

void sqlite_wake_after_enqueue(const SqliteStorage& s, const Job& job) {
  sqlite_wake_at(s, job.scheduled_at, now_ms());
}

// One wake per distinct (namespace, queue) of the due jobs and per distinct (queue, namespace,
// time) of the future ones, so a large batch costs a handful of notifications.
void sqlite_wake_after_batch(const SqliteStorage& s, const std::vector<Job>& jobs) {
  if (jobs.empty()) return;
  const std::int64_t m = now_ms();
  std::set<std::pair<std::optional<std::string>, std::string>> due;
  std::set<std::tuple<std::string, std::optional<std::string>, std::int64_t>> future;
  for (const Job& job : jobs) {
    if (job.scheduled_at <= m) {
      due.emplace(job.namespace_, job.queue);
    } else {
      future.emplace(job.queue, job.namespace_, job.scheduled_at);
    }
  }
  for ([[maybe_unused]] const auto& key : due) sqlite_wake_at(s, m, now_ms());
  for (const auto& key : future) sqlite_wake_at(s, std::get<2>(key), now_ms());
}

}  // namespace

Result<MigrationReport> Storage::migrate() const {
  MigrationReport report = TRY(std::visit([](const SqliteStorage& s) { return sqlite_migrate(s); }, backend_));
  TRY(check_storage_contract());
  return report;
}

Result<void> Storage::check_storage_contract() const {
  return check_contract_floor(TRY(read_contract_floor(*this)));
}

Result<std::uint32_t> read_contract_floor(const Storage& storage) {
  auto stored = TRY(std::visit(
      [](const SqliteStorage& s) { return sqlite_get_setting(s, std::string(kContractFloorKey)); }, storage.backend()));
  return parse_contract_floor(stored);
}

// Namespace quotas are not consulted on these paths yet: every request is admitted as it is.
Result<Job> Storage::enqueue(EnqueueRequest request) const {
  return enqueue_ungated(std::move(request));
}

Result<UniqueEnqueued> Storage::enqueue_unique(EnqueueRequest request) const {
  return enqueue_unique_ungated(std::move(request));
}

Result<Job> Storage::enqueue_debounced(EnqueueRequest request, const DebounceOptions& options) const {
  return enqueue_debounced_ungated(std::move(request), options);
}

Result<std::vector<Job>> Storage::enqueue_batch(std::vector<EnqueueRequest> requests) const {
  return enqueue_batch_ungated(std::move(requests));
}

Result<Job> Storage::enqueue_ungated(EnqueueRequest request) const {
  return std::visit(
      [&](const SqliteStorage& s) -> Result<Job> {
        Job job = TRY(sqlite_enqueue(s, std::move(request)));
        sqlite_wake_after_enqueue(s, job);
        return job;
      },
      backend_);
}

Result<UniqueEnqueued> Storage::enqueue_unique_ungated(EnqueueRequest request) const {
  return std::visit(
      [&](const SqliteStorage& s) -> Result<UniqueEnqueued> {
        UniqueEnqueued out = TRY(sqlite_enqueue_unique(s, std::move(request)));
        sqlite_wake_after_enqueue(s, out.job);
        return out;
      },
      backend_);
}

Result<Job> Storage::enqueue_debounced_ungated(EnqueueRequest request, const DebounceOptions& options) const {
  return std::visit(
      [&](const SqliteStorage& s) -> Result<Job> {
        Job job = TRY(sqlite_enqueue_debounced(s, std::move(request), options));
        sqlite_wake_after_enqueue(s, job);
        return job;
      },
      backend_);
}

Result<std::vector<Job>> Storage::enqueue_batch_ungated(std::vector<EnqueueRequest> requests) const {
  return std::visit(
      [&](const SqliteStorage& s) -> Result<std::vector<Job>> {
        std::vector<Job> jobs = TRY(sqlite_enqueue_batch(s, std::move(requests)));
        sqlite_wake_after_batch(s, jobs);
        return jobs;
      },
      backend_);
}

}  // namespace tarvok

/*
 * Runs one pass of history clean-up on the scheduler that holds the retention lock. A pass
 * resolves the windows, publishes them, purges each kind of history by its cut-off, and then trims
 * what still exceeds the namespaces' row quotas. Every removal goes through run_maintenance_op,
 * which turns an error into a warning and a count of zero, so one failing operation does not stop
 * those after it. The counts are added up at the end to decide whether a summary is logged.
 */
#include "scheduler/retention_duty.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quota/namespace_quota.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/retention_windows.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/retention_publish.hpp"
#include "storage/storage.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

// The message is passed as an argument to "{}", not as the format string, so braces inside an
// error text are printed as they stand.
void warn_retention(std::string_view message) {
  logf(LogLevel::Warn, kMaintenanceLogTarget, "{}", message);
}

// Clamps a negative count to 0 before the cast; -1 would otherwise become 2^64 - 1 and swamp the
// totals.
Result<std::uint64_t> as_count(Result<std::int64_t> removed) {
  if (!removed) return std::unexpected(std::move(removed).error());
  return *removed < 0 ? 0 : static_cast<std::uint64_t>(*removed);
}

// True when this scheduler holds the lease after the call.
bool win_election(const Scheduler& scheduler) {
  const Storage& storage = scheduler.storage();
  const std::string lock_name(kRetentionLockName);
  // Extending comes first so that the present holder keeps its lease from run to run. An answer of
  // false leads to an attempt to acquire the lock, while an error skips that attempt and falls
  // through to the warning, which gives up this run.
  auto extended = storage.extend_lock(lock_name, scheduler.owner(), kRetentionLockTtlMs);
  if (extended && *extended) return true;
  if (extended) {
    extended = storage.acquire_lock(lock_name, scheduler.owner(), kRetentionLockTtlMs);
  }
  if (!extended) {
    warn_retention(fmt::format("retention election failed: {}", extended.error().display()));
    return false;
  }
  return *extended;
}

// An absent window stays absent rather than becoming a time, so the storage call can tell "no
// window" from a real cut-off.
std::optional<std::int64_t> cutoff(std::int64_t now, const std::optional<std::int64_t>& window) {
  if (!window) return std::nullopt;
  return saturating_sub(now, *window);
}

// The rows trimmed over the namespaces' max_archived_rows and max_dead_rows.
std::uint64_t trim_over_row_quotas(const Scheduler& scheduler) {
  auto settings = scheduler.storage().list_settings();
  if (!settings) {
    warn_retention(fmt::format("listing namespace quotas failed: {}", settings.error().display()));
    return 0;
  }
  std::uint64_t trimmed = 0;
  for (const auto& [key, value] : *settings) {
    auto quota_key = parse_quota_setting_key(key);
    // Keys that are not quota keys are passed over silently, since the listing holds other
    // settings too; a quota whose value does not parse is warned about and skipped, and the loop
    // goes on with the next one.
    if (!quota_key) continue;
    // "quota:default" is the quota of the jobs without a namespace, so it trims their rows.
    const auto [label, rows_namespace] = std::visit(
        Overloaded{
            [](const DefaultQuotaKey&) { return std::pair<std::string, std::optional<std::string>>("default", {}); },
            [](const NamespaceQuotaKey& k) {
              return std::pair<std::string, std::optional<std::string>>(k.namespace_name, k.namespace_name);
            },
        },
        *quota_key);
    auto quota = parse_namespace_quota(value);
    if (!quota) {
      warn_retention(fmt::format("namespace {}: skipping row quotas, {}", label, quota.error().display()));
      continue;
    }
    // Each limit is optional and applied on its own: a quota with only max_dead_rows leaves the
    // archived rows untouched.
    if (quota->max_archived_rows) {
      trimmed += run_maintenance_op("trim_archived_over", [&] {
        return scheduler.storage().trim_archived_over(rows_namespace, *quota->max_archived_rows);
      });
    }
    if (quota->max_dead_rows) {
      trimmed += run_maintenance_op(
          "trim_dead_over", [&] { return scheduler.storage().trim_dead_over(rows_namespace, *quota->max_dead_rows); });
    }
  }
  return trimmed;
}

}  // namespace

std::uint64_t run_maintenance_op(std::string_view name, const std::function<Result<std::uint64_t>()>& operation) {
  auto removed = operation();
  if (!removed) {
    warn_retention(fmt::format("{} failed: {}", name, removed.error().display()));
    return 0;
  }
  return *removed;
}

// Nothing past the election runs without the lock, which is taken for 300,000 ms, or five minutes,
// and is not renewed during the pass.
void run_retention_duty(Scheduler& scheduler) {
  if (!win_election(scheduler)) return;
  // Read once, so that the notice, the published report and all the cut-offs refer to the same
  // moment.
  const std::int64_t now = scheduler.wall_now();
  const auto& settings = scheduler.config().maintenance;
  const EffectiveRetention windows = resolve_retention_windows(settings.retention, settings.result_ttl_ms);
  // Matches the last case of resolve_retention_windows. A retention config with every window empty
  // is still explicit, so it is not counted as defaulted. The && below asks for the first report
  // only when the defaults apply.
  const bool defaulted = !settings.retention && !settings.result_ttl_ms;
  const std::string ns_label = scheduler.namespace_name().value_or("default");
  if (defaulted && scheduler.first_retention_report()) log_retention_defaults(ns_label, windows, now);

  // Tests whether a window is present, not its value: a window of 0 ms still counts as enabled.
  const bool enabled = windows.archived_jobs_ttl_ms || windows.dead_letter_ttl_ms || windows.task_logs_ttl_ms ||
                       windows.task_metrics_ttl_ms || windows.job_errors_ttl_ms;
  const RetentionConfig report{enabled, defaulted, ns_label, now, windows};
  // A failed publish is only logged; the purges below go ahead with the same windows.
  if (auto published = publish_effective_retention(scheduler.storage(), scheduler.namespace_name(), report);
      !published) {
    warn_retention(fmt::format("publishing the retention windows failed: {}", published.error().display()));
  }

  const Storage& storage = scheduler.storage();
  // The completed and dead purges are called even when their window is absent, with an empty
  // cut-off, unlike the three purges made through `windowed`.
  const std::uint64_t completed = run_maintenance_op("purge_completed_with_ttl", [&] {
    return storage.purge_completed_with_ttl(cutoff(now, windows.archived_jobs_ttl_ms));
  });
  const std::uint64_t dead = run_maintenance_op(
      "purge_dead_with_ttl", [&] { return storage.purge_dead_with_ttl(cutoff(now, windows.dead_letter_ttl_ms)); });
  // Skips the storage call when the window is absent. `purge` is a pointer to a Storage member
  // taking the cut-off, which lets three purges share this code.
  auto windowed = [&](std::string_view name, const std::optional<std::int64_t>& window, auto purge) -> std::uint64_t {
    if (!window) return 0;
    return run_maintenance_op(name, [&] { return (storage.*purge)(saturating_sub(now, *window)); });
  };
  const std::uint64_t errors = windowed("purge_job_errors", windows.job_errors_ttl_ms, &Storage::purge_job_errors);
  const std::uint64_t metrics = windowed("purge_metrics", windows.task_metrics_ttl_ms, &Storage::purge_metrics);
  const std::uint64_t logs = windowed("purge_task_logs", windows.task_logs_ttl_ms, &Storage::purge_task_logs);
  // Runs whatever the windows are, because it is given the current time and a cap of 10,000 rather
  // than a window.
  const std::uint64_t topic_messages = run_maintenance_op(
      "purge_topic_messages", [&] { return as_count(storage.purge_topic_messages(now, kTopicMessagesPurgedPerRun)); });
  const std::uint64_t over_quota = trim_over_row_quotas(scheduler);

  // A run that removed nothing logs no summary; a failed operation adds 0 here and has already
  // left its own warning.
  if (completed + dead + errors + metrics + logs + topic_messages + over_quota != 0) {
    logf(LogLevel::Info, kMaintenanceLogTarget,
         "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages, {} over "
         "namespace row quotas",
         completed, dead, errors, metrics, logs, topic_messages, over_quota);
  }
}

}  // namespace tarvok

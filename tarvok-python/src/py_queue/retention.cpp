// Retention reports: the policy the retention leader last published for the namespace, and a
// preview of what a purge under the queue's (or a candidate) policy would delete now.
#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "json/writer.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "scheduler/retention_windows.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

constexpr std::string_view kRetentionTarget = "tarvok_core::scheduler::retention";

// A queue without a namespace is shown as "default" in the log line and the preview document.
std::string namespace_or_default(const std::optional<std::string>& namespace_name) {
  return namespace_name.value_or("default");
}

// Reads only what was published and computes no policy itself. A missing document gives None, an
// unreadable one gives a warning and None, and a storage failure is returned as an error.
PyResult<PyRef> effective_retention(const ZeRezur& q) {
  const std::string key = effective_retention_setting_key(q.namespace_);
  auto stored = TRY(from_engine(q.storage.get_setting(key)));
  if (!stored) return into_py(None{});
  auto report = decode_retention_config(*stored);
  if (!report) {
    logf(LogLevel::Warn, kRetentionTarget, "published retention document for {} is unparseable: {}",
         namespace_or_default(q.namespace_), report.error().display());
    return into_py(None{});
  }
  // The text is encoded again from the decoded report, so the caller gets this build's form of the
  // document and not the stored bytes.
  return into_py(encode_retention_config_json(*report));
}

// An absent window gives no cutoff instead of a cutoff of zero. With now at 1,000,000 and a window
// of 60,000 the cutoff is 940,000; a huge window saturates instead of wrapping round to a later
// time.
std::optional<std::int64_t> cutoff_of(std::int64_t now, const std::optional<std::int64_t>& window) {
  if (!window) return std::nullopt;
  return saturating_sub(now, *window);
}

// The preview document; runs without the interpreter lock.
Result<std::string> dry_run_document(const Storage& storage, const EffectiveRetention& windows, bool defaulted,
                                     const std::string& namespace_name) {
  // One clock reading serves every cutoff and is also written as reference_time, so the counts and
  // the reported time belong together.
  const std::int64_t now = now_ms();
  // The values are matched to fields by position, so this order must follow the declaration of
  // RetentionCutoffs. The last one is the current time itself, with no window subtracted.
  RetentionCutoffs cutoffs{cutoff_of(now, windows.archived_jobs_ttl_ms), cutoff_of(now, windows.dead_letter_ttl_ms),
                           cutoff_of(now, windows.task_logs_ttl_ms),     cutoff_of(now, windows.task_metrics_ttl_ms),
                           cutoff_of(now, windows.job_errors_ttl_ms),    now};
  RetentionCounts counts = TRY(storage.dry_run_retention(cutoffs));
  // The windows are tested for presence, not for size: one that is present with the value 0 still
  // counts as enabled.
  const bool enabled = windows.archived_jobs_ttl_ms || windows.dead_letter_ttl_ms || windows.task_logs_ttl_ms ||
                       windows.task_metrics_ttl_ms || windows.job_errors_ttl_ms;
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(enabled);
  w.key("defaulted");
  w.boolean(defaulted);
  w.key("namespace");
  w.string(namespace_name);
  w.key("reference_time");
  w.integer(now);
  w.key("windows");
  write_retention_windows(windows, w);
  w.key("counts");
  w.begin_object();
  w.key("archived_jobs");
  w.integer(counts.archived_jobs);
  w.key("dead_letter");
  w.integer(counts.dead_letter);
  w.key("task_logs");
  w.integer(counts.task_logs);
  w.key("task_metrics");
  w.integer(counts.task_metrics);
  w.key("job_errors");
  w.integer(counts.job_errors);
  w.end_object();
  w.key("total");
  std::int64_t total = 0;
  for (std::int64_t n :
       {counts.archived_jobs, counts.dead_letter, counts.task_logs, counts.task_metrics, counts.job_errors}) {
    // Counts of 3, 0, 10, 2 and 1 give a total of 16; a sum too large for 64 bits stays at the
    // maximum instead of overflowing, which would be undefined for a signed integer.
    total = saturating_add(total, n);
  }
  w.integer(total);
  w.end_object();
  return w.take();
}

constexpr const char* dry_run_params[] = {"retention"};
constexpr FunctionDescription dry_run_desc{"dry_run_retention", "ZeRezur", dry_run_params, 0};

// Chooses the policy in a fixed order: the windows passed in, then the queue's retention, then its
// result_ttl_ms, and with none of these the defaults, reported as "defaulted".
PyResult<PyRef> dry_run_retention(const ZeRezur& q, const Args& a) {
  auto given = TRY(a.get<std::optional<TextMap<std::int64_t>>>(0));
  std::optional<EffectiveRetention> explicit_windows;
  std::optional<std::int64_t> single;
  if (given) {
    // Once an argument is given, even an empty mapping, the queue's own retention and
    // result_ttl_ms are not consulted.
    explicit_windows = TRY(retention_windows(*given));
  } else {
    explicit_windows = q.retention;
    if (!explicit_windows) single = q.result_ttl_ms;
  }
  // Worked out before resolving, because the resolved windows no longer tell where they came from.
  const bool defaulted = !explicit_windows && !single;
  const EffectiveRetention windows = resolve_retention_windows(explicit_windows, single);
  const std::string namespace_name = namespace_or_default(q.namespace_);
  auto document =
      TRY(from_engine(without_gil([&] { return dry_run_document(q.storage, windows, defaulted, namespace_name); })));
  return into_py(document);
}

}  // namespace

PyMethodDef effective_retention_def() {
  return method_noargs<ZeRezur, &effective_retention>(
      "effective_retention",
      "effective_retention($self)\n--\n\n"
      "The retention report the retention leader last published for this\n"
      "namespace, as JSON text; None when none (or none readable) was published.");
}
PyMethodDef dry_run_retention_def() {
  return method<ZeRezur, dry_run_desc, &dry_run_retention>(
      "dry_run_retention($self, retention=None)\n--\n\n"
      "Preview what the retention purges would delete now, as JSON text,\n"
      "under this queue's policy or the candidate `retention` windows.");
}

}  // namespace tarvok::py

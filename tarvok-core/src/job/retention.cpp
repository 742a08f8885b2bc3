/*
 * Turns retention windows and a namespace's retention state into JSON and back, and builds the
 * setting key the state is published under. Two field tables drive both directions, so what is
 * written and what is read cannot drift apart. The windows also have reader and writer overloads
 * of their own, which let them stand as a value inside a larger document.
 */
#include "job/retention.hpp"

#include <fmt/format.h>

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// Field order is also the element order of the array form, so inserting or swapping a window
// changes what older arrays mean.
constexpr auto kWindowsRecord = json::record<EffectiveRetention>(
    "EffectiveRetention", field("archived_jobs_ttl_ms", &EffectiveRetention::archived_jobs_ttl_ms, Presence::Defaulted),
    field("dead_letter_ttl_ms", &EffectiveRetention::dead_letter_ttl_ms, Presence::Defaulted),
    field("task_logs_ttl_ms", &EffectiveRetention::task_logs_ttl_ms, Presence::Defaulted),
    field("task_metrics_ttl_ms", &EffectiveRetention::task_metrics_ttl_ms, Presence::Defaulted),
    field("job_errors_ttl_ms", &EffectiveRetention::job_errors_ttl_ms, Presence::Defaulted));

constexpr auto kRetentionConfigRecord = json::record<RetentionConfig>(
    "RetentionConfig", field("enabled", &RetentionConfig::enabled), field("defaulted", &RetentionConfig::defaulted),
    field("namespace", &RetentionConfig::namespace_), field("reported_at", &RetentionConfig::reported_at),
    field("windows", &RetentionConfig::windows));

}  // namespace

void write_retention_windows(const EffectiveRetention& windows, json::Writer& out) {
  json::write_record(out, kWindowsRecord, windows);
}

void write_json(json::Writer& w, const EffectiveRetention& windows) {
  write_retention_windows(windows, w);
}

json::Status read_json(json::Reader& r, EffectiveRetention& out) {
  return json::read_record(r, kWindowsRecord, out);
}

std::string encode_retention_config_json(const RetentionConfig& config) {
  return json::encode_record(kRetentionConfigRecord, config);
}

json::JsonResult<RetentionConfig> decode_retention_config(std::string_view text) {
  return json::decode_record(kRetentionConfigRecord, text);
}

std::string effective_retention_setting_key(std::optional<std::string_view> namespace_) {
  // A namespace may itself be called "default": its key must not be the one of the jobs without a
  // namespace, so named namespaces carry the length-prefixed form the quota keys use.
  if (!namespace_) return "retention:effective:default";
  // The size counts bytes. Namespace "default" gives "retention:effective:ns:7:default", and an
  // empty but present namespace gives "retention:effective:ns:0:", so neither meets the key used
  // when there is none.
  return fmt::format("retention:effective:ns:{}:{}", namespace_->size(), *namespace_);
}

}  // namespace tarvok

#pragma once
// Retention windows and the retention state a scheduler publishes for its namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

namespace json {
class Reader;
class Writer;
}  // namespace json

// Per kind of stored row, the age in milliseconds beyond which the purge deletes it; absent means
// rows of that kind are not purged by age.
struct EffectiveRetention {
  std::optional<std::int64_t> archived_jobs_ttl_ms;
  std::optional<std::int64_t> dead_letter_ttl_ms;
  std::optional<std::int64_t> task_logs_ttl_ms;
  std::optional<std::int64_t> task_metrics_ttl_ms;
  std::optional<std::int64_t> job_errors_ttl_ms;

  friend bool operator==(const EffectiveRetention&, const EffectiveRetention&) = default;
};

struct RetentionConfig {
  bool enabled = false;    // at least one window is present
  bool defaulted = false;  // nothing was configured, so the built-in windows are in force
  std::string namespace_;  // "namespace": the publisher's namespace, or "default"
  std::int64_t reported_at = 0;
  EffectiveRetention windows;

  friend bool operator==(const RetentionConfig&, const RetentionConfig&) = default;
};

// Appends the windows object (all five keys, absent windows as null) as the next value of `out`.
void write_retention_windows(const EffectiveRetention& windows, json::Writer& out);
// Reads a windows object: each key may be missing or null, both meaning absent.
json::Status read_json(json::Reader& r, EffectiveRetention& out);
void write_json(json::Writer& w, const EffectiveRetention& windows);

// The published document; reading requires all five keys.
std::string encode_retention_config_json(const RetentionConfig& config);
json::JsonResult<RetentionConfig> decode_retention_config(std::string_view text);

// The setting under which a namespace's retention state is published:
// "retention:effective:ns:<byte length>:<namespace>", or "retention:effective:default" without
// one. Distinct for every namespace, one named "default" included.
std::string effective_retention_setting_key(std::optional<std::string_view> namespace_);

}  // namespace tarvok

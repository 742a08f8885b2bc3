#pragma once
// LogEntry, MetricEntry and ReplayHistoryEntry: what a task's runs leave behind, with their JSON
// documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"
#include "json/writer.hpp"

namespace tarvok {

struct LogEntry {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  std::int64_t logged_at = 0;
  std::optional<std::string> namespace_;  // "namespace"; absent = the default namespace

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct MetricEntry {
  std::string id;
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::int64_t recorded_at = 0;
  std::optional<std::string> namespace_;

  friend bool operator==(const MetricEntry&, const MetricEntry&) = default;
};

struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  std::int64_t replayed_at = 0;
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  friend bool operator==(const ReplayHistoryEntry&, const ReplayHistoryEntry&) = default;
};

// `level`, `memory_bytes` and `succeeded` are required on read although their SQL columns have
// defaults.
std::string encode_log_entry_json(const LogEntry& e);
json::JsonResult<LogEntry> decode_log_entry(std::string_view text);

std::string encode_metric_entry_json(const MetricEntry& e);
json::JsonResult<MetricEntry> decode_metric_entry(std::string_view text);

std::string encode_replay_history_entry_json(const ReplayHistoryEntry& e);
json::JsonResult<ReplayHistoryEntry> decode_replay_history_entry(std::string_view text);

}  // namespace tarvok

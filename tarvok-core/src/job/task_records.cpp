/*
 * Gives log, metric and replay history entries their JSON documents. Each type has one field
 * table, used by both its encoder and its decoder, so a field added to a struct is neither stored
 * nor read until it is added to the table. Encoders return the text directly, while decoders
 * return either an entry or the reader's error.
 */
#include "job/task_records.hpp"

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// `namespace` came later: the array form may leave it off.
constexpr auto kLogEntryRecord = json::record<LogEntry>(
    "LogEntry", field("id", &LogEntry::id), field("job_id", &LogEntry::job_id),
    field("task_name", &LogEntry::task_name), field("level", &LogEntry::level), field("message", &LogEntry::message),
    field("extra", &LogEntry::extra), field("logged_at", &LogEntry::logged_at),
    field("namespace", &LogEntry::namespace_, Presence::Defaulted));

// Here task_name comes before job_id, the reverse of the log entry table. Both are strings, so
// swapping them would go unnoticed when the array form is read. The namespace stays last because
// only trailing elements can be left off.
constexpr auto kMetricEntryRecord = json::record<MetricEntry>(
    "MetricEntry", field("id", &MetricEntry::id), field("task_name", &MetricEntry::task_name),
    field("job_id", &MetricEntry::job_id), field("wall_time_ns", &MetricEntry::wall_time_ns),
    field("memory_bytes", &MetricEntry::memory_bytes), field("succeeded", &MetricEntry::succeeded),
    field("recorded_at", &MetricEntry::recorded_at), field("namespace", &MetricEntry::namespace_, Presence::Defaulted));

// No field is marked as defaulted here, unlike the namespace in the two tables above. The two
// results are bytes and go through the table's own byte form, not the base64 text that step
// documents use.
constexpr auto kReplayHistoryEntryRecord = json::record<ReplayHistoryEntry>(
    "ReplayHistoryEntry", field("id", &ReplayHistoryEntry::id),
    field("original_job_id", &ReplayHistoryEntry::original_job_id),
    field("replay_job_id", &ReplayHistoryEntry::replay_job_id), field("replayed_at", &ReplayHistoryEntry::replayed_at),
    field("original_result", &ReplayHistoryEntry::original_result),
    field("replay_result", &ReplayHistoryEntry::replay_result),
    field("original_error", &ReplayHistoryEntry::original_error),
    field("replay_error", &ReplayHistoryEntry::replay_error));

}  // namespace

std::string encode_log_entry_json(const LogEntry& e) {
  return json::encode_record(kLogEntryRecord, e);
}

json::JsonResult<LogEntry> decode_log_entry(std::string_view text) {
  return json::decode_record(kLogEntryRecord, text);
}

std::string encode_metric_entry_json(const MetricEntry& e) {
  return json::encode_record(kMetricEntryRecord, e);
}

json::JsonResult<MetricEntry> decode_metric_entry(std::string_view text) {
  return json::decode_record(kMetricEntryRecord, text);
}

std::string encode_replay_history_entry_json(const ReplayHistoryEntry& e) {
  return json::encode_record(kReplayHistoryEntryRecord, e);
}

json::JsonResult<ReplayHistoryEntry> decode_replay_history_entry(std::string_view text) {
  return json::decode_record(kReplayHistoryEntryRecord, text);
}

}  // namespace tarvok

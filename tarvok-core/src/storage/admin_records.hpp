#pragma once
// The records Storage's administration operations take and answer with. Most live with their
// family (jobs, periodic tasks, topics, task records) or as the SQL layer's rows; the few that
// were a backend's own are defined here, so every backend fills the same ones.
#include <cstdint>
#include <optional>
#include <string>

#include "job/job_error.hpp"
#include "job/periodic.hpp"
#include "job/task_records.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/topic_backlog.hpp"
#include "storage/topic_message.hpp"

namespace tarvok {

// A worker's registry row; registration writes it whole.
using WorkerRecord = sql::WorkerRow;

enum class TopicMode : std::uint8_t { Fanout, Log };

struct TopicLogStat {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  std::int64_t lag = 0;  // messages after the cursor
  std::optional<std::int64_t> oldest_unacked_age_ms;

  friend bool operator==(const TopicLogStat&, const TopicLogStat&) = default;
};

// The five retention cutoffs (absent = that window is off) and the time the own-TTL rules use.
struct RetentionCutoffs {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;
  std::int64_t now = 0;
};

struct RetentionCounts {
  std::int64_t archived_jobs = 0;
  std::int64_t dead_letter = 0;
  std::int64_t task_logs = 0;
  std::int64_t task_metrics = 0;
  std::int64_t job_errors = 0;

  friend bool operator==(const RetentionCounts&, const RetentionCounts&) = default;
};

}  // namespace tarvok

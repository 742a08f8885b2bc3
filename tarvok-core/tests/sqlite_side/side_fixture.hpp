#pragma once
// Helpers of the side-store tests: a log sink that keeps what it is given, and rows written
// straight into the tables a test purges.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sqlite/store.hpp"
#include "util/log.hpp"

namespace tarvok::testing {

class CapturedLog : public LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(target) + ": " + std::string(message)});
  }
  std::vector<std::pair<LogLevel, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// The process's capturing sink, or null when another sink was installed first.
inline CapturedLog* captured_log() {
  static CapturedLog* log = [] {
    auto sink = std::make_unique<CapturedLog>();
    CapturedLog* raw = sink.get();
    return install_log_sink(std::move(sink), LogLevel::Trace) ? raw : nullptr;
  }();
  return log;
}

// Runs the statements in one transaction; a failure fails the test.
void run_all(const SqliteStorage& storage, const std::vector<sql::Rendered>& statements);

// A finished job as the archive keeps it.
Job archived_job(std::string id, JobStatus status, std::int64_t completed_at,
                 std::optional<std::string> namespace_name = std::nullopt,
                 std::optional<std::int64_t> result_ttl_ms = std::nullopt);
// Stores dead letters failed at `failed_at` + i (i = 0..n-1), ids "<prefix>-<i>" in that order.
void store_dead_letters(const SqliteStorage& storage, const std::string& prefix, int n, std::int64_t failed_at,
                        std::optional<std::string> namespace_name = std::nullopt,
                        std::optional<std::int64_t> result_ttl_ms = std::nullopt);

// `insert_select` over the rows i = 1..n: "WITH RECURSIVE n(i) AS (...) <insert_select>", whose
// SELECT reads FROM n.
inline std::string numbered(int n, const std::string& insert_select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         insert_select;
}

}  // namespace tarvok::testing

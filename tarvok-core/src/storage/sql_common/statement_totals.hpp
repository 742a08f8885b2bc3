#pragma once
// The totals a SQL backend keeps of what its connections run in this process, for the benchmark.
#include <atomic>
#include <cstdint>
#include <string>

namespace tarvok {

// Statements, transactions and round trips of every connection of one backend in the process.
struct StatementTotals {
  std::atomic<std::int64_t> statements{0};
  std::atomic<std::int64_t> transactions{0};
  std::atomic<std::int64_t> round_trips{0};
};

// The totals, kept only when the environment variable named at construction names a file: they
// are written there when the process exits, a line "statements <n>", one "transactions <n>" and,
// for a backend that counts round trips, one "round_trips <n>". Held as a function-local static
// by the backend, so the file is written after every other use of it has ended.
class StatementTotalsFile {
 public:
  enum class RoundTrips : bool { Omitted, Written };

  StatementTotalsFile(const char* variable, RoundTrips round_trips);
  ~StatementTotalsFile();
  StatementTotalsFile(const StatementTotalsFile&) = delete;
  StatementTotalsFile& operator=(const StatementTotalsFile&) = delete;

  // Null when the variable names no file: nothing is counted then.
  StatementTotals* totals() const { return kept_; }

 private:
  StatementTotals totals_;
  std::string path_;
  RoundTrips round_trips_;
  // Set once at construction; a plain pointer, so a connection counting on another thread while
  // the process exits still finds its totals.
  StatementTotals* kept_ = nullptr;
};

}  // namespace tarvok

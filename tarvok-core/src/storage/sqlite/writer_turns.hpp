#pragma once
// Writers of every process take turns on one database. SQLite's own write lock has no queue: a
// writer that finds it held sleeps and looks again, so with many processes writing, the waiters
// spend the machine on looking, and whoever looks at the right moment wins however long the others
// have waited. A turn is a mutex the processes share, kept in a small file beside the database:
// each process's gate holder (see with_sqlite_writer) waits for it asleep and is woken when the
// holder is done.
//
// Turns only order the writers; SQLite's lock still keeps them apart. A process that does not take
// turns (another program, an older build) meets the lock as before, and so does a writer that
// could not get its turn in time. A process that dies holding its turn hands it on: the next
// waiter gets it at once.
//
// A writer that keeps writing may take turn after turn (its pages stay in its cache, which is
// what makes the database fast) for kSqliteWriterTenure; past that, while others wait, it lets one
// of them go first: no writer waits behind another's run of writes for long.
#include "storage/sqlite/backend_only.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvok {

// How long one writer may take turn after turn while others wait.
inline constexpr std::chrono::microseconds kSqliteWriterTenure{1000};

// One per write gate; used by one thread at a time (the gate's holder).
class SqliteWriterTurns {
 public:
  // The turns of the database file at `db_path`, kept in "<db_path>-turns" (made when missing, with
  // the database's permissions); nothing when the database is not a file, or that file cannot be
  // made or mapped, or holds something else: the writers then meet SQLite's lock alone.
  static std::unique_ptr<SqliteWriterTurns> open(const std::string& db_path);

  ~SqliteWriterTurns();
  SqliteWriterTurns(const SqliteWriterTurns&) = delete;
  SqliteWriterTurns& operator=(const SqliteWriterTurns&) = delete;

  // Waits at most `wait` for the turn: true when this thread now holds it and must give it back;
  // false when the wait ran out, or this thread already holds it.
  bool take(std::chrono::milliseconds wait);
  void give_back();

 private:
  struct Shared;
  explicit SqliteWriterTurns(Shared* shared) : shared_(shared) {}

  Shared* shared_;  // the mapped file
  // The turn count when this writer last gave its turn back, while no other writer took one since;
  // and when its current run of turns began.
  static constexpr std::uint64_t kNoTurn = ~std::uint64_t{0};
  std::uint64_t gave_back_at_ = kNoTurn;
  std::chrono::steady_clock::time_point run_began_{};
  int missed_yields_ = 0;  // yields in a row that no waiter took
};

// Holds a turn, when `turns` gives one within `wait`, for as long as it lives.
class SqliteWriterTurn {
 public:
  SqliteWriterTurn(SqliteWriterTurns* turns, std::chrono::milliseconds wait)
      : turns_(turns != nullptr && turns->take(wait) ? turns : nullptr) {}
  ~SqliteWriterTurn() {
    if (turns_ != nullptr) turns_->give_back();
  }
  SqliteWriterTurn(const SqliteWriterTurn&) = delete;
  SqliteWriterTurn& operator=(const SqliteWriterTurn&) = delete;

 private:
  SqliteWriterTurns* turns_;
};

}  // namespace tarvok

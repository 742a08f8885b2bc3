#pragma once
// SQLite's storage-level side (SqlSide, sql_common/sql_side.hpp): SqliteDb on the connections it
// checks out. Writes take the write lock at BEGIN (IMMEDIATE), so concurrent writers wait on the
// busy time-out.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

struct SqliteSide : SqliteDb {
  explicit SqliteSide(const SqliteStorage& of) : storage(of) {}

  const SqliteStorage& storage;

  template <class F>
  auto read(F&& body) const {
    return with_sqlite_connection(storage, std::forward<F>(body));
  }
  template <class F>
  auto write(F&& body) const {
    return run_in_immediate_transaction(storage, std::forward<F>(body));
  }
  template <class F>
  auto write_alone(F&& body) const {
    return with_sqlite_writer(storage, std::forward<F>(body));
  }
  static Result<std::vector<Job>> close_jobs(Connection& conn, std::vector<Job> jobs, std::int64_t now,
                                             std::string_view reason) {
    return sqlite_close_jobs_with_reason(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return sqlite_cascade_dependents_tx(conn, root_id, reason, namespace_name, now);
  }
  // The cancel of a pending job (sql_common/job_control.hpp).
  static Result<void> archive_job(Connection& conn, const Job& job) { return sqlite_archive_job(conn, job); }
};

}  // namespace tarvok

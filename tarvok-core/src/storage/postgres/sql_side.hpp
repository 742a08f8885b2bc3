#pragma once
// PostgreSQL's storage-level side (SqlSide, sql_common/sql_side.hpp): PgDb on the connections it
// checks out of the pool.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/postgres/rows.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/sql_db.hpp"
#include "storage/postgres/store.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/pg_binding.hpp"

namespace tarvok {

struct PgSide : PgDb {
  explicit PgSide(const PostgresStorage& of) : storage(of) {}

  const PostgresStorage& storage;

  template <class F>
  auto read(F&& body) const {
    return with_pg_connection(storage, std::forward<F>(body));
  }
  template <class F>
  auto write(F&& body) const {
    return run_in_pg_transaction(storage, std::forward<F>(body));
  }
  template <class F>
  auto write_alone(F&& body) const {
    return with_pg_connection(storage, std::forward<F>(body));
  }
  static Result<std::vector<Job>> close_jobs(Connection& conn, std::vector<Job> jobs, std::int64_t now,
                                             std::string_view reason) {
    return pg_close_jobs_with_reason(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return pg_cascade_dependents_tx(conn, root_id, reason, namespace_name, now);
  }
  // The cancel of a pending job (sql_common/job_control.hpp).
  static Result<void> archive_job(Connection& conn, const Job& job) { return pg_archive_job(conn, job); }
};

}  // namespace tarvok

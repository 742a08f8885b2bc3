#pragma once
// SQLite's storage-level side (SqlSide, sql_common/sql_side.hpp): SqliteDb on the connections it
// checks out. Writes take the write lock at BEGIN (IMMEDIATE), so concurrent writers wait on the
// busy time-out.
#include "storage/sqlite/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/records.hpp"
#include "storage/sql/statements/topics_kept_values.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/rows.hpp"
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
    return settlement::close_jobs<SqliteDb>(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return settlement::cascade_dependents<SqliteDb>(conn, root_id, reason, namespace_name, now);
  }
  // Settlement: the namespace check before a job-error record.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& namespace_name) const {
    return job_reads::get_job(*this, id, namespace_name);
  }
  // Serves the topic store (sql_common/topic_store.hpp).
  // A re-declaration without retention keeps the stored one.
  static sql::Rendered declare_topic_statement(const std::string& name, const std::optional<std::int64_t>& retention_ms,
                                               std::int64_t now) {
    return sql::upsert_topics_keeping_retention(kDialect, name, retention_ms, now);
  }
  static constexpr std::size_t kTopicIdChunk = kIdChunk;
  // Nothing to take: the write lock taken at BEGIN already keeps every other writer out.
  Result<void> lock_topic_append(Connection&, const std::string&) const { return {}; }
  Result<void> lock_topic_lease(Connection&, const std::string&, const std::string&) const { return {}; }
  // The read on a pooled connection, the write as one of this process's writes, on the write gate:
  // a write transaction on a pooled connection would hold SQLite's lock while the gated writers
  // poll for it in the busy handler.
  template <class Read, class Write>
  auto read_then_write(Read&& read, Write&& write) const -> std::invoke_result_t<Write, Connection&> {
    if (!TRY(with_sqlite_connection(storage, std::forward<Read>(read)))) return {};
    return run_in_immediate_transaction(storage, std::forward<Write>(write));
  }
  // The claims, the upkeep of execution claims and the step commits (sql_common/claim_ops.hpp,
  // sql_common/step_ops.hpp).
  Result<ClaimPass> claim_pass(const std::vector<std::string>& queues, std::int64_t now,
                               const std::optional<std::string>& namespace_name, std::size_t limit,
                               const LifoQueues& lifo_queues, const std::string* owner) const {
    return sqlite_claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, owner);
  }
  static Result<std::vector<std::optional<std::int64_t>>> claim_executions_tx(Connection& conn,
                                                                              const std::vector<std::string>& ids,
                                                                              const std::string& worker_id,
                                                                              std::int64_t now) {
    return sqlite_claim_executions_tx(conn, ids, worker_id, now);
  }
};

}  // namespace tarvok

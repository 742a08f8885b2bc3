#pragma once
// PostgreSQL's storage-level side (SqlSide, sql_common/sql_side.hpp): PgDb on the connections it
// checks out of the pool.
#include "storage/postgres/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/postgres/advisory_keys.hpp"
#include "storage/postgres/claim.hpp"
#include "storage/postgres/enqueue.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/sql_db.hpp"
#include "storage/postgres/store.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/records.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/topics.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/settlement.hpp"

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
    return settlement::close_jobs<PgDb>(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return settlement::cascade_dependents<PgDb>(conn, root_id, reason, namespace_name, now);
  }
  // Settlement: the namespace check before a job-error record.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& namespace_name) const {
    return job_reads::get_job(*this, id, namespace_name);
  }
  // Serves the topic store (sql_common/topic_store.hpp).
  // A re-declaration without retention clears the stored one.
  static sql::Rendered declare_topic_statement(const std::string& name, const std::optional<std::int64_t>& retention_ms,
                                               std::int64_t now) {
    return sql::upsert_topics(kDialect, name, retention_ms, now);
  }
  // Id lists go as one array parameter, so they need no chunking below the purge's budget.
  static constexpr std::size_t kTopicIdChunk = 100000;
  Result<void> lock_topic_append(Connection& conn, const std::string& topic) const {
    return pg_lock_for_transaction(conn, topic_append_lock_key(storage.schema, topic));
  }
  // Keeps a second leaser of the subscription from selecting the same candidates; the guarded
  // upsert still refuses a message acked meanwhile.
  Result<void> lock_topic_lease(Connection& conn, const std::string& topic,
                                const std::string& subscription_name) const {
    return pg_lock_for_transaction(conn, topic_lease_lock_key(storage.schema, topic, subscription_name));
  }
  // Both on one checked-out connection.
  template <class Read, class Write>
  auto read_then_write(Read&& read, Write&& write) const -> std::invoke_result_t<Write, Connection&> {
    auto conn = TRY(checkout_connection(storage));
    if (!TRY(std::forward<Read>(read)(*conn))) return {};
    return pg_transaction(*conn, std::forward<Write>(write));
  }
  // The claims, the upkeep of execution claims and the step commits (sql_common/claim_ops.hpp,
  // sql_common/step_ops.hpp).
  Result<ClaimPass> claim_pass(const std::vector<std::string>& queues, std::int64_t now,
                               const std::optional<std::string>& namespace_name, std::size_t limit,
                               const LifoQueues& lifo_queues, const std::string* owner) const {
    return pg_claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, owner);
  }
  static Result<std::vector<std::optional<std::int64_t>>> claim_executions_tx(Connection& conn,
                                                                              const std::vector<std::string>& ids,
                                                                              const std::string& worker_id,
                                                                              std::int64_t now) {
    return pg_claim_executions_tx(conn, ids, worker_id, now);
  }
};

}  // namespace tarvok

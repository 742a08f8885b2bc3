/*
 * Supplies the begin, commit and rollback steps that pg_transaction strings together, a lock tied
 * to the transaction's lifetime, and a batch call that sends several statements in one round trip.
 */
#include "storage/postgres/transaction.hpp"

#include <span>

#include "storage/sql/bind.hpp"
#include "storage/sql/pg_binding.hpp"

namespace tarvok {

Result<void> pg_begin(PgConnection& conn) {
  conn.begin_with_next_statement();
  return {};
}

Result<void> pg_commit(PgConnection& conn) {
  return conn.end_transaction(true);
}

Result<void> pg_rollback(PgConnection& conn) {
  // With no transaction open there is nothing to undo, so this counts as success and the caller
  // keeps its original error.
  if (conn.transaction_state() == PgTransactionState::Idle) return {};
  return conn.end_transaction(false);
}

Result<std::vector<PgResult>> pg_query_in_order(PgConnection& conn, std::span<const sql::Rendered> statements) {
  std::vector<std::vector<PgParam>> params;
  std::vector<PgPipelined> pipelined;
  // Reserved up front so that later insertions never move the elements `bound` refers to; `params`
  // must also outlive the call that sends them.
  params.reserve(statements.size());
  pipelined.reserve(statements.size());
  for (const sql::Rendered& statement : statements) {
    const std::vector<PgParam>& bound = params.emplace_back(sql::pg_params(statement.binds));
    pipelined.push_back(PgPipelined{statement.sql, bound, statement.cacheable ? PgPlan::Cached : PgPlan::OneShot});
  }
  return conn.query_in_transaction(pipelined);
}

Result<void> pg_lock_for_transaction(PgConnection& conn, std::int64_t key) {
  const PgParam param{pg_oid::kInt8, sql::pg_binary_value(sql::Bind{sql::BindType::Int8, key}), 1};
  TRY(conn.query("SELECT pg_advisory_xact_lock($1)", std::span<const PgParam>(&param, 1)));
  return {};
}

}  // namespace tarvok

#pragma once
// The shape of every PostgreSQL operation: check a connection out (search path set), run the body
// in autocommit or inside one BEGIN ... COMMIT, give the connection back. A transaction commits
// when the body succeeds and rolls back on any error of the body or of the commit; a failing
// rollback's own error is returned instead (the pool then closes that connection).
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/store.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql_common/finish_transaction.hpp"

namespace tarvok {

// BEGIN is sent with the transaction's first statement, in the same round trip.
Result<void> pg_begin(PgConnection& conn);
Result<void> pg_commit(PgConnection& conn);
Result<void> pg_rollback(PgConnection& conn);
// Waits for the transaction advisory lock `key` (pg_advisory_xact_lock); held until the
// transaction on `conn` ends, committed or not.
Result<void> pg_lock_for_transaction(PgConnection& conn, std::int64_t key);

// Inside the open transaction on `conn`: `statements` in order in one round trip, with the outcome
// of running them one by one up to the first that fails (PgConnection::query_in_transaction).
// Their results in order.
Result<std::vector<PgResult>> pg_query_in_order(PgConnection& conn, std::span<const sql::Rendered> statements);

// Runs `body(conn)` (returning Result<T>) inside one transaction on `conn`.
template <class F>
auto pg_transaction(PgConnection& conn, F&& body) -> std::invoke_result_t<F, PgConnection&> {
  TRY(pg_begin(conn));
  return finish_transaction<pg_commit, pg_rollback>(conn, std::forward<F>(body)(conn));
}

// Checks a connection out and runs `body(conn)` in autocommit.
template <class F>
auto with_pg_connection(const PostgresStorage& storage, F&& body) -> std::invoke_result_t<F, PgConnection&> {
  auto conn = TRY(checkout_connection(storage));
  return std::forward<F>(body)(*conn);
}

// Checks a connection out and runs `body(conn)` in one transaction.
template <class F>
auto run_in_pg_transaction(const PostgresStorage& storage, F&& body) -> std::invoke_result_t<F, PgConnection&> {
  auto conn = TRY(checkout_connection(storage));
  return pg_transaction(*conn, std::forward<F>(body));
}

}  // namespace tarvok

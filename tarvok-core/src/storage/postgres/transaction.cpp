#include "storage/postgres/transaction.hpp"

namespace tarvok {

Result<void> pg_begin(PgConnection& conn) {
  return conn.execute("BEGIN");
}

Result<void> pg_commit(PgConnection& conn) {
  return conn.execute("COMMIT");
}

Result<void> pg_rollback(PgConnection& conn) {
  if (conn.transaction_state() == PgTransactionState::Idle) return {};
  return conn.execute("ROLLBACK");
}

}  // namespace tarvok

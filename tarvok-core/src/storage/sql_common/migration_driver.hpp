#pragma once
// The migration driver: creates the ledger, reads it, and applies every migration it lacks, in name
// order, each in one transaction whose first write is its ledger row. Several processes may migrate
// one database at once; a migration another process committed first is skipped. Each backend
// drives it through MigrationSessionOn with what its connection does differently.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql_common/migration.hpp"

namespace tarvok {

// One connection, outside any transaction, as the driver uses it.
class MigrationSession {
 public:
  virtual ~MigrationSession() = default;
  virtual SqlDialect dialect() const = 0;
  virtual Result<void> execute_text(const std::string& sql) = 0;
  // Runs a migration statement, honouring its tolerance.
  virtual Result<void> execute_statement(const MigrationStatement& statement) = 0;
  // True when an error (a full disk, a lost connection) already ended the transaction.
  virtual bool transaction_broken() const = 0;
  virtual bool in_transaction() const = 0;
  virtual Result<void> create_ledger(const std::string& sql) = 0;
  // The `version` of every row of `query`, in the order returned.
  virtual Result<std::vector<std::string>> load_versions(const std::string& query) = 0;
};

// Runs the migrations of `migrations` that the ledger lacks; returns the names applied by this run,
// in the order applied. The caller's list is not changed.
Result<std::vector<std::string>> run_migrations(MigrationSession& session, std::string_view ledger,
                                                const MigrationList& migrations);

// Applies one migration in one transaction: ledger row (applied_at = now_ms), then its statements.
// On an error everything is rolled back and the error returned (a failing rollback's error replaces
// it unless the transaction was already gone).
Result<void> apply_migration(MigrationSession& session, const Migration& migration, std::string_view ledger,
                             SqlDialect dialect);

// The session on one backend's connection. `M` (PgMigrationConnection, SqliteMigrationConnection)
// gives what differs, as static functions on its `M::Connection&`:
//   M::kDialect; M::execute(conn, sql, tolerate), honouring an SQLite tolerance;
//   M::transaction_broken(conn); M::in_transaction(conn); M::create_ledger(conn, sql);
//   M::load_versions(conn, query).
template <class M>
class MigrationSessionOn final : public MigrationSession {
 public:
  explicit MigrationSessionOn(typename M::Connection& conn) : conn_(conn) {}

  SqlDialect dialect() const override { return M::kDialect; }
  Result<void> execute_text(const std::string& sql) override { return M::execute(conn_, sql, kTolerateNone); }
  Result<void> execute_statement(const MigrationStatement& s) override { return M::execute(conn_, s.sql, s.tolerate); }
  bool transaction_broken() const override { return M::transaction_broken(conn_); }
  bool in_transaction() const override { return M::in_transaction(conn_); }
  Result<void> create_ledger(const std::string& sql) override { return M::create_ledger(conn_, sql); }
  Result<std::vector<std::string>> load_versions(const std::string& query) override {
    return M::load_versions(conn_, query);
  }

 private:
  typename M::Connection& conn_;
};

// run_migrations on `connection`, outside any transaction, through M's session.
template <class M>
Result<std::vector<std::string>> run_migrations_on(typename M::Connection& connection, std::string_view ledger,
                                                   const MigrationList& migrations) {
  MigrationSessionOn<M> session(connection);
  return run_migrations(session, ledger, migrations);
}

}  // namespace tarvok

#include "storage/postgres/migration_session.hpp"

#include "storage/sql_common/row_readers.hpp"

namespace tarvok {

namespace {

class PgMigrationSession final : public MigrationSession {
 public:
  explicit PgMigrationSession(PgConnection& conn) : conn_(conn) {}

  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  Result<void> execute_text(const std::string& sql) override { return conn_.execute(sql); }
  Result<void> execute_statement(const MigrationStatement& s) override { return conn_.execute(s.sql); }
  bool transaction_broken() const override { return !conn_.is_ok(); }
  bool in_transaction() const override { return conn_.transaction_state() != PgTransactionState::Idle; }
  // Two first starts can collide in the system catalogue: CREATE TABLE IF NOT EXISTS is not atomic
  // there, and the loser sees a unique violation or "type ... already exists". By the retry the
  // winner's table is visible.
  Result<void> create_ledger(const std::string& sql) override {
    auto created = conn_.execute(sql);
    if (!created && created.error().is_creation_race()) return conn_.execute(sql);
    return created;
  }
  Result<std::vector<std::string>> load_versions(const std::string& query) override {
    return load_applied_versions_pg(conn_, query);
  }

 private:
  PgConnection& conn_;
};

}  // namespace

Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query) {
  PgResult result = TRY(connection.query(query));
  return read_version_rows_pg(result);
}

Result<void> apply_migration_pg(PgConnection& connection, const Migration& migration, std::string_view ledger,
                                SqlDialect dialect) {
  PgMigrationSession session(connection);
  return apply_migration(session, migration, ledger, dialect);
}

Result<std::vector<std::string>> run_migrations_pg(PgConnection& connection, std::string_view ledger,
                                                   const MigrationList& migrations) {
  PgMigrationSession session(connection);
  return run_migrations(session, ledger, migrations);
}

}  // namespace tarvok

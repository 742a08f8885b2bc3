#include "storage/sqlite/migration_session.hpp"

#include "storage/sqlite/named_columns.hpp"

namespace tarvok {

namespace {

class SqliteMigrationSession final : public MigrationSession {
 public:
  explicit SqliteMigrationSession(SqliteConnection& conn) : conn_(conn) {}

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  Result<void> execute_text(const std::string& sql) override {
    return execute_migration_statement_sqlite(conn_, sql, 0);
  }
  Result<void> execute_statement(const MigrationStatement& s) override {
    return execute_migration_statement_sqlite(conn_, s.sql, s.tolerate);
  }
  // An error such as a full disk may already have rolled the transaction back.
  bool transaction_broken() const override { return !conn_.in_transaction(); }
  bool in_transaction() const override { return conn_.in_transaction(); }
  Result<void> create_ledger(const std::string& sql) override { return execute_text(sql); }
  Result<std::vector<std::string>> load_versions(const std::string& query) override {
    return load_applied_versions_sqlite(conn_, query);
  }

 private:
  SqliteConnection& conn_;
};

}  // namespace

Result<void> execute_migration_statement_sqlite(SqliteConnection& connection, std::string_view sql,
                                                std::uint8_t tolerate) {
  auto done = connection.execute(sql);
  if (done) return done;
  const std::string text = done.error().display();
  if (tolerate == kTolerateDuplicateColumn && text.find("duplicate column") != std::string::npos) return {};
  if (tolerate != kTolerateNone && tolerate != kTolerateDuplicateColumn &&
      text.find("no such column") != std::string::npos) {
    return {};
  }
  return done;
}

Result<std::vector<std::string>> load_applied_versions_sqlite(SqliteConnection& connection, std::string_view query) {
  SqliteStatement statement = TRY(connection.prepare_uncached(query));
  return read_version_rows_sqlite(statement);
}

Result<void> apply_migration_sqlite(SqliteConnection& connection, const Migration& migration, std::string_view ledger,
                                    SqlDialect dialect) {
  SqliteMigrationSession session(connection);
  return apply_migration(session, migration, ledger, dialect);
}

Result<std::vector<std::string>> run_migrations_sqlite(SqliteConnection& connection, std::string_view ledger,
                                                       const MigrationList& migrations) {
  SqliteMigrationSession session(connection);
  return run_migrations(session, ledger, migrations);
}

}  // namespace tarvok

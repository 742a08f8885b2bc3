#include "storage/sql_common/migration_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "storage/sql_common/row_readers.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

bool is_unique_violation(const CoreError& error) {
  const auto* storage = error.get<core_error::Storage>();
  return storage != nullptr && storage->kind == StorageErrorKind::UniqueViolation;
}

// The transaction shape shared by both dialects. `Db` supplies execute_text(sql),
// execute_statement(statement), in_transaction() and transaction_broken().
template <class Db>
Result<void> apply_with(Db& db, const Migration& migration, std::string_view ledger, SqlDialect dialect) {
  TRY(db.execute_text("BEGIN"));
  auto body = [&]() -> Result<void> {
    TRY(db.execute_text(migration_record_insert(ledger, migration.name(), now_ms(), dialect)));
    for (const MigrationStatement& statement : migration.up(dialect)) TRY(db.execute_statement(statement));
    return {};
  };
  if (auto done = body(); !done) {
    if (auto rolled_back = db.execute_text("ROLLBACK"); !rolled_back && !db.transaction_broken()) {
      return std::unexpected(std::move(rolled_back).error());
    }
    return done;
  }
  auto committed = db.execute_text("COMMIT");
  // A refused COMMIT (SQLite's busy) can leave the transaction open; never hand the connection
  // back holding its locks.
  if (!committed && db.in_transaction()) (void)db.execute_text("ROLLBACK");
  return committed;
}

template <class Db>
Result<std::vector<std::string>> run_with(Db& db, std::string_view ledger, const MigrationList& migrations,
                                          SqlDialect dialect) {
  TRY(db.create_ledger(migrations_table_statement(ledger, dialect)));
  const std::string versions_query = applied_versions_query(ledger, dialect);
  std::vector<std::string> loaded = TRY(db.load_versions(versions_query));
  const std::unordered_set<std::string> applied(loaded.begin(), loaded.end());

  std::vector<std::string> result;
  if (migrations.empty()) return result;

  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(m.get());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->name() < b->name(); });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      return std::unexpected(config_error(fmt::format("duplicate migration version: {}", sorted[i]->name())));
    }
  }

  for (const Migration* migration : sorted) {
    if (applied.contains(std::string(migration->name()))) continue;
    auto outcome = db.apply(*migration, ledger, dialect);
    if (outcome) {
      result.emplace_back(migration->name());
      continue;
    }
    if (!is_unique_violation(outcome.error())) return std::unexpected(std::move(outcome).error());
    // Most likely another process recorded this migration first; the ledger says for sure.
    std::vector<std::string> now_applied = TRY(db.load_versions(versions_query));
    if (std::find(now_applied.begin(), now_applied.end(), migration->name()) == now_applied.end()) {
      return std::unexpected(std::move(outcome).error());
    }
  }
  return result;
}

struct SqliteDb {
  SqliteConnection& conn;

  Result<void> execute_text(const std::string& sql) { return execute_migration_statement_sqlite(conn, sql, 0); }
  Result<void> execute_statement(const MigrationStatement& s) {
    return execute_migration_statement_sqlite(conn, s.sql, s.tolerate);
  }
  // An error such as a full disk may already have rolled the transaction back.
  bool transaction_broken() const { return !conn.in_transaction(); }
  bool in_transaction() const { return conn.in_transaction(); }
  Result<void> create_ledger(const std::string& sql) { return execute_text(sql); }
  Result<std::vector<std::string>> load_versions(const std::string& query) {
    return load_applied_versions_sqlite(conn, query);
  }
  Result<void> apply(const Migration& m, std::string_view ledger, SqlDialect dialect) {
    return apply_migration_sqlite(conn, m, ledger, dialect);
  }
};

struct PgDb {
  PgConnection& conn;

  Result<void> execute_text(const std::string& sql) { return conn.execute(sql); }
  Result<void> execute_statement(const MigrationStatement& s) { return conn.execute(s.sql); }
  bool transaction_broken() const { return !conn.is_ok(); }
  bool in_transaction() const { return conn.transaction_state() != PgTransactionState::Idle; }
  // Two first starts can collide in the system catalogue: CREATE TABLE IF NOT EXISTS is not atomic
  // there, and the loser sees a unique violation. By the retry the winner's table is visible.
  Result<void> create_ledger(const std::string& sql) {
    auto created = conn.execute(sql);
    if (!created && is_unique_violation(created.error())) return conn.execute(sql);
    return created;
  }
  Result<std::vector<std::string>> load_versions(const std::string& query) {
    return load_applied_versions_pg(conn, query);
  }
  Result<void> apply(const Migration& m, std::string_view ledger, SqlDialect dialect) {
    return apply_migration_pg(conn, m, ledger, dialect);
  }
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

Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query) {
  PgResult result = TRY(connection.query(query));
  return read_version_rows_pg(result);
}

Result<void> apply_migration_sqlite(SqliteConnection& connection, const Migration& migration, std::string_view ledger,
                                    SqlDialect dialect) {
  SqliteDb db{connection};
  return apply_with(db, migration, ledger, dialect);
}

Result<void> apply_migration_pg(PgConnection& connection, const Migration& migration, std::string_view ledger,
                                SqlDialect dialect) {
  PgDb db{connection};
  return apply_with(db, migration, ledger, dialect);
}

Result<std::vector<std::string>> run_migrations_sqlite(SqliteConnection& connection, std::string_view ledger,
                                                       const MigrationList& migrations) {
  SqliteDb db{connection};
  return run_with(db, ledger, migrations, SqlDialect::Sqlite);
}

Result<std::vector<std::string>> run_migrations_pg(PgConnection& connection, std::string_view ledger,
                                                   const MigrationList& migrations) {
  PgDb db{connection};
  return run_with(db, ledger, migrations, SqlDialect::Postgres);
}

}  // namespace tarvok

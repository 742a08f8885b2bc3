/*
 * Brings a database's schema up to date against a ledger of migration names. run_migrations reads
 * the ledger once, sorts and checks the list, then hands each missing migration to
 * apply_migration, which ends its transaction before the next one begins. A unique violation
 * coming back is settled by reading the ledger again, so apply_migration has to pass on the
 * failing statement's own error.
 */
#include "storage/sql_common/migration_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "util/clock.hpp"

namespace tarvok {

Result<void> apply_migration(MigrationSession& db, const Migration& migration, std::string_view ledger,
                             SqlDialect dialect) {
  TRY(db.execute_text("BEGIN"));
  auto body = [&]() -> Result<void> {
    // Goes before the migration's own statements, so when the ledger refuses a second row of this
    // name, the transaction fails before touching the schema.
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

Result<std::vector<std::string>> run_migrations(MigrationSession& db, std::string_view ledger,
                                                const MigrationList& migrations) {
  const SqlDialect dialect = db.dialect();
  TRY(db.create_ledger(migrations_table_statement(ledger, dialect)));
  const std::string versions_query = applied_versions_query(ledger, dialect);
  std::vector<std::string> loaded = TRY(db.load_versions(versions_query));
  const std::unordered_set<std::string> applied(loaded.begin(), loaded.end());

  std::vector<std::string> result;
  if (migrations.empty()) return result;

  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(m.get());
  // Names compare as text, not as numbers: "10_a" is applied before "2_a", so numeric prefixes
  // need equal width.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->name() < b->name(); });
  // Sorting put equal names side by side, so comparing neighbours finds a duplicate before the
  // first migration runs.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      return std::unexpected(config_error(fmt::format("duplicate migration version: {}", sorted[i]->name())));
    }
  }

  for (const Migration* migration : sorted) {
    if (applied.contains(std::string(migration->name()))) continue;
    auto outcome = apply_migration(db, *migration, ledger, dialect);
    if (outcome) {
      result.emplace_back(migration->name());
      continue;
    }
    if (!outcome.error().is_unique_violation()) return std::unexpected(std::move(outcome).error());
    // Most likely another process recorded this migration first; the ledger says for sure.
    std::vector<std::string> now_applied = TRY(db.load_versions(versions_query));
    // The migration's own statements can raise a unique violation too; its ledger row was then
    // rolled back, so the name is absent here and the error is returned.
    if (std::find(now_applied.begin(), now_applied.end(), migration->name()) == now_applied.end()) {
      return std::unexpected(std::move(outcome).error());
    }
  }
  return result;
}

}  // namespace tarvok

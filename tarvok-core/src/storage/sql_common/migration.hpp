#pragma once
// The schema migration model shared by the SQLite and PostgreSQL backends: dialects, migration
// statements, the statement builders migrations use, and the texts of the migration ledger.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/sql/dialect.hpp"

namespace tarvok {

// What an SQLite error of a migration statement may be forgiven for (PostgreSQL forgives nothing).
enum MigrationTolerance : std::uint8_t {
  kTolerateNone = 0,
  kTolerateDuplicateColumn = 1,  // the error text contains "duplicate column"
  kTolerateNoSuchColumn = 2,     // the error text contains "no such column"
};

// One complete SQL statement with every value written inline.
struct MigrationStatement {
  std::string sql;
  std::uint8_t tolerate = kTolerateNone;

  bool operator==(const MigrationStatement&) const = default;
};

// One named, stateless schema step.
class Migration {
 public:
  virtual ~Migration() = default;
  // Four decimal digits, an underscore and a lower-case label ("0001_initial").
  virtual std::string_view name() const = 0;
  // The statements for `dialect`, in order; possibly empty.
  virtual std::vector<MigrationStatement> up(SqlDialect dialect) const = 0;
};

using MigrationList = std::vector<std::unique_ptr<Migration>>;

// A migration given by its name and a function that builds its statements.
using MigrationUp = std::vector<MigrationStatement> (*)(SqlDialect);
std::unique_ptr<Migration> make_migration(std::string_view name, MigrationUp up);

// True when `name` matches ^[0-9]{4}_[a-z0-9_]+$, the only form the ledger texts may carry.
bool is_valid_migration_name(std::string_view name);

// Returns `list` after checking every name with is_valid_migration_name; a bad name is a
// programming error and terminates the process (the names are spliced into ledger texts).
MigrationList checked_migration_list(MigrationList list);

// ---- building blocks of migration texts ----

enum class ColumnKind : std::uint8_t {
  Text,
  Int32,
  Int64,
  Bytes,
  Bool,
  Double,
  SmallBlob,  // bytes declared blob(1) on SQLite: blob affinity, any length
};

// A literal value as migrations write it inline: text, integer, floating point or boolean.
using SqlLiteral = std::variant<std::string_view, std::int64_t, double, bool>;

struct ColumnDef {
  std::string_view name;
  ColumnKind kind = ColumnKind::Text;
  bool not_null = false;
  std::optional<SqlLiteral> default_value;
  bool primary_key = false;
};

// "name" in double quotes, an embedded double quote doubled.
std::string quote_identifier(std::string_view name);
std::string_view column_type_sql(ColumnKind kind, SqlDialect dialect);
// Strings in single quotes (SQLite doubles a quote; PostgreSQL escapes quote and backslash with a
// backslash and prefixes E when it had to), numbers in shortest decimal, TRUE and FALSE.
std::string literal_sql(const SqlLiteral& value, SqlDialect dialect);
// "name" type[ NOT NULL][ DEFAULT v| PRIMARY KEY]
std::string column_definition_sql(const ColumnDef& column, SqlDialect dialect);

// CREATE TABLE IF NOT EXISTS "t" ( columns[, PRIMARY KEY ("a", "b")] )
MigrationStatement create_table_statement(SqlDialect dialect, std::string_view table,
                                          const std::vector<ColumnDef>& columns,
                                          const std::vector<std::string_view>& primary_key = {});

struct IndexColumn {
  std::string_view name;
  bool descending = false;
};
// CREATE [UNIQUE ]INDEX IF NOT EXISTS "i" ON "t" ("c"[ DESC], ...)[ WHERE condition]
MigrationStatement create_index_statement(std::string_view index, std::string_view table,
                                          const std::vector<IndexColumn>& columns, bool unique = false,
                                          std::string_view where = {});

// ALTER TABLE "t" ADD COLUMN[ IF NOT EXISTS] definition; tolerates a duplicate column.
MigrationStatement add_column_statement(SqlDialect dialect, std::string_view table, const ColumnDef& column);
// ALTER TABLE "t" DROP COLUMN[ IF EXISTS] "c"; tolerates a missing column.
MigrationStatement drop_column_statement(SqlDialect dialect, std::string_view table, std::string_view column);
// A statement carried as fixed text, the same in both dialects.
MigrationStatement fixed_statement(std::string_view sql);

// ---- ledger texts ----

std::string migrations_table_statement(std::string_view ledger, SqlDialect dialect);
std::string applied_versions_query(std::string_view ledger, SqlDialect dialect);
// The version is written as a literal: only names that pass is_valid_migration_name reach here.
std::string migration_record_insert(std::string_view ledger, std::string_view version, std::int64_t applied_at,
                                    SqlDialect dialect);

}  // namespace tarvok

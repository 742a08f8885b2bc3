/*
 * Builds the SQL text of schema migrations and of the ledger that records them, without touching a
 * database. The pieces nest: quoted names, column types and literals form a column definition,
 * which the create-table and add-column builders embed. Each statement carries the SQLite error it
 * may be forgiven, so that a repeated step can pass. Names belong through checked_migration_list
 * before they reach migration_record_insert, which does not escape them.
 */
#include "storage/sql_common/migration.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tarvok {

bool is_valid_migration_name(std::string_view name) {
  // Four digits, the underscore and one label character make six, and this check also keeps the
  // fixed indexes below in range.
  if (name.size() < 6) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (name[4] != '_') return false;
  for (char c : name.substr(5)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

class FunctionMigration final : public Migration {
 public:
  FunctionMigration(std::string_view name, MigrationUp up) : name_(name), up_(up) {}
  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(SqlDialect dialect) const override { return up_(dialect); }

 private:
  // A view, not a copy: the characters must outlive the migration, as those of a string literal
  // do.
  std::string_view name_;
  MigrationUp up_;
};

}  // namespace

std::unique_ptr<Migration> make_migration(std::string_view name, MigrationUp up) {
  return std::make_unique<FunctionMigration>(name, up);
}

MigrationList checked_migration_list(MigrationList list) {
  for (const auto& m : list) {
    if (!is_valid_migration_name(m->name())) {
      // The name is a view that need not end in a null byte, so its length is passed along with
      // the pointer.
      std::fprintf(stderr, "[tarvok] invalid migration name: %.*s\n", static_cast<int>(m->name().size()),
                   m->name().data());
      std::abort();
    }
  }
  return list;
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // The extra quote goes in ahead of the character, so a"b becomes "a""b" and a name cannot end
    // its own quoting early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view column_type_sql(ColumnKind kind, SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::Postgres;
  switch (kind) {
    case ColumnKind::Text:
      return "text";
    case ColumnKind::Int32:
      return "integer";
    case ColumnKind::Int64:
      // An SQLite integer already holds 64 bits, so only PostgreSQL needs a wider type than Int32.
      return pg ? "bigint" : "integer";
    case ColumnKind::Bytes:
      return pg ? "bytea" : "blob";
    case ColumnKind::Bool:
      return pg ? "bool" : "boolean";
    case ColumnKind::Double:
      return pg ? "double precision" : "double";
    case ColumnKind::SmallBlob:
      return pg ? "bytea" : "blob(1)";
  }
  // Every ColumnKind returns above; only a value cast from outside the enum gets here.
  return "text";
}

namespace {

// The text it's becomes E'it\'s' for PostgreSQL and 'it''s' for SQLite, where a backslash is an
// ordinary character and stays single.
std::string string_literal(std::string_view s, SqlDialect dialect) {
  std::string body;
  bool escaped = false;
  for (char c : s) {
    if (dialect == SqlDialect::Postgres && (c == '\'' || c == '\\')) {
      body.push_back('\\');
      escaped = true;
    } else if (dialect == SqlDialect::Sqlite && c == '\'') {
      body.push_back('\'');
    }
    body.push_back(c);
  }
  // PostgreSQL reads backslash escapes reliably only in an E string; with standard strings the
  // escaped quote would otherwise close the literal.
  return fmt::format("{}'{}'", escaped ? "E" : "", body);
}

}  // namespace

std::string literal_sql(const SqlLiteral& value, SqlDialect dialect) {
  if (const auto* s = std::get_if<std::string_view>(&value)) return string_literal(*s, dialect);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  return std::get<bool>(value) ? "TRUE" : "FALSE";
}

std::string column_definition_sql(const ColumnDef& column, SqlDialect dialect) {
  std::string out = fmt::format("{} {}", quote_identifier(column.name), column_type_sql(column.kind, dialect));
  if (column.not_null) out += " NOT NULL";
  // The key clause is written only when there is no default, so a key column with a default must
  // be named in the primary_key list of create_table_statement.
  if (column.default_value) {
    out += " DEFAULT ";
    out += literal_sql(*column.default_value, dialect);
  } else if (column.primary_key) {
    out += " PRIMARY KEY";
  }
  return out;
}

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(names[i]);
  }
  return out;
}

}  // namespace

// Give the key either by a column's flag or by the list, since both databases refuse a table with
// two PRIMARY KEY clauses. A key of several columns needs the list.
MigrationStatement create_table_statement(SqlDialect dialect, std::string_view table,
                                          const std::vector<ColumnDef>& columns,
                                          const std::vector<std::string_view>& primary_key) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} ( ", quote_identifier(table));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += column_definition_sql(columns[i], dialect);
  }
  if (!primary_key.empty()) sql += fmt::format(", PRIMARY KEY ({})", quoted_list(primary_key));
  sql += " )";
  // IF NOT EXISTS already lets the statement run twice, so no error is tolerated. An existing
  // table is kept as it is, even if its columns differ.
  return {std::move(sql), kTolerateNone};
}

MigrationStatement create_index_statement(std::string_view index, std::string_view table,
                                          const std::vector<IndexColumn>& columns, bool unique,
                                          std::string_view where) {
  std::string cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cols += ", ";
    cols += quote_identifier(columns[i].name);
    if (columns[i].descending) cols += " DESC";
  }
  std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", unique ? "UNIQUE " : "",
                                quote_identifier(index), quote_identifier(table), cols);
  // The condition is inserted verbatim, so the caller quotes its names and values; an empty one
  // gives an index over all rows.
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  return {std::move(sql), kTolerateNone};
}

// SQLite has no IF NOT EXISTS for a column, so there a repeat fails and relies on the tolerated
// duplicate-column error; PostgreSQL skips the existing column itself.
MigrationStatement add_column_statement(SqlDialect dialect, std::string_view table, const ColumnDef& column) {
  return {fmt::format("ALTER TABLE {} ADD COLUMN {}{}", quote_identifier(table),
                      dialect == SqlDialect::Postgres ? "IF NOT EXISTS " : "", column_definition_sql(column, dialect)),
          kTolerateDuplicateColumn};
}

// The same split as in add_column_statement: PostgreSQL tests for the column in the statement,
// SQLite reports an error that is tolerated.
MigrationStatement drop_column_statement(SqlDialect dialect, std::string_view table, std::string_view column) {
  return {fmt::format("ALTER TABLE {} DROP COLUMN {}{}", quote_identifier(table),
                      dialect == SqlDialect::Postgres ? "IF EXISTS " : "", quote_identifier(column)),
          kTolerateNoSuchColumn};
}

MigrationStatement fixed_statement(std::string_view sql) {
  return {std::string(sql), kTolerateNone};
}

std::string migrations_table_statement(std::string_view ledger, SqlDialect dialect) {
  // The positional values are name, kind, not null, default and primary key. Making version the
  // key means a second insert of the same migration fails.
  ColumnDef version{"version", ColumnKind::Text, true, std::nullopt, true};
  ColumnDef applied_at{"applied_at", ColumnKind::Int64, true, std::nullopt, false};
  return create_table_statement(dialect, ledger, {version, applied_at}).sql;
}

std::string applied_versions_query(std::string_view ledger, SqlDialect) {
  // There is no ORDER BY, so callers must not rely on the order of the versions.
  return fmt::format("SELECT \"version\" FROM {}", quote_identifier(ledger));
}

std::string migration_record_insert(std::string_view ledger, std::string_view version, std::int64_t applied_at,
                                    SqlDialect) {
  // Version "0001_initial" applied at 1700 gives VALUES ('0001_initial', 1700). A valid name holds
  // no quote or backslash, which is why the plain quotes suffice in both dialects.
  return fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ('{}', {})", quote_identifier(ledger),
                     version, applied_at);
}

}  // namespace tarvok

#pragma once
// The statement frames: SELECT, INSERT (single row, PostgreSQL multi-row, conflict clauses,
// RETURNING), UPDATE and DELETE. A frame holds dialect-neutral pieces and renders them for one
// dialect; the dialect-specific forms (DEFAULT against left-out columns, LIMIT -1, row locks,
// cacheability) are decided there, so a statement is written once for both dialects:
//
//   Rendered r = TRY(Update(jobs::table)
//                        .set(jobs::status, int4(1))
//                        .set(jobs::started_at, int8(now))
//                        .where(eq(jobs::id, text(id)))
//                        .where(eq(jobs::status, int4(0)))
//                        .render(dialect));
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok::sql {

// The message of an UPDATE rendered without any assignment.
inline constexpr std::string_view kNoChangesMessage = "There are no changes to save. This query cannot be built";

// An assignment list: `column` = value items separated by ", ". An absent optional value leaves its
// item out.
class Assignments {
 public:
  Assignments& set(std::string_view column, Sql value);
  Assignments& set(std::string_view column, OptSql value);
  Assignments& set(Column column, Sql value) { return set(column.name, std::move(value)); }
  Assignments& set(Column column, OptSql value) { return set(column.name, std::move(value)); }
  Assignments& append(const Assignments& other);

  bool empty() const { return items_.empty(); }
  Sql to_sql() const;

 private:
  struct Item {
    std::string column;
    Sql value;
  };
  std::vector<Item> items_;
};

class Select {
 public:
  // The select list starts empty: give one with columns(), e.g. columns(jobs::all) for the whole row.
  explicit Select(std::string_view table);

  Select& distinct(bool on = true);
  // Replaces the select list.
  Select& columns(Sql list);
  // Replaces the source (the table by default), e.g. with left_join(...).
  Select& from(Sql source);
  // Adds one condition: the first is the filter, each further one ANDs onto it.
  Select& where(Sql cond);
  Select& where(std::optional<Sql> cond);
  Select& group_by(Sql list);
  // Replaces the ordering terms (" ORDER BY " is written by the frame).
  Select& order_by(Sql terms);
  Select& limit(std::int64_t n);
  Select& offset(std::int64_t n);
  // PostgreSQL only; SQLite serialises writers through its transactions.
  Select& for_update(bool skip_locked = false);

  bool has_filter() const { return filter_.has_value(); }
  Rendered render(SqlDialect dialect) const;

 private:
  std::string table_;
  bool distinct_ = false;
  Sql list_;
  std::optional<Sql> source_;
  std::optional<Sql> filter_;
  std::optional<Sql> group_;
  std::optional<Sql> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  enum class Lock : std::uint8_t { None, ForUpdate, ForUpdateSkipLocked } lock_ = Lock::None;
};

// The values of one row in the order of the table's insert form. An absent optional value renders
// DEFAULT on PostgreSQL and is left out, column and value, on SQLite.
class InsertRow {
 public:
  InsertRow& value(std::string_view column, Sql v);
  InsertRow& value(std::string_view column, OptSql v);
  InsertRow& value(Column column, Sql v) { return value(column.name, std::move(v)); }
  InsertRow& value(Column column, OptSql v) { return value(column.name, std::move(v)); }

 private:
  friend class Insert;
  struct Value {
    std::string column;
    OptSql value;
  };
  std::vector<Value> values_;
};

class Insert {
 public:
  // A single-row INSERT into `table`.
  explicit Insert(std::string_view table);
  Insert(std::string_view table, InsertRow row);
  // A multi-row INSERT (PostgreSQL); rows are started with row(). With no row at all it renders
  // SELECT 1 FROM table WHERE 1=0, which inserts and returns nothing.
  static Insert batch(std::string_view table, std::vector<InsertRow> rows = {});

  // Starts the next row of a batch.
  Insert& row();
  Insert& row(InsertRow row);
  // A value of the current row.
  Insert& value(std::string_view column, Sql v);
  // An optional value: when absent PostgreSQL writes DEFAULT and SQLite leaves the column out.
  Insert& value(std::string_view column, OptSql v);
  Insert& value(Column column, Sql v) { return value(column.name, std::move(v)); }
  Insert& value(Column column, OptSql v) { return value(column.name, std::move(v)); }

  // REPLACE INTO instead of INSERT INTO (SQLite).
  Insert& replace();
  // INSERT OR ROLLBACK INTO (SQLite): a refused row rolls the whole transaction back, so the
  // statement keeps no journal for undoing just its own earlier rows.
  Insert& or_rollback();
  // ON CONFLICT [(target)] DO NOTHING.
  Insert& on_conflict_do_nothing(std::initializer_list<std::string_view> target = {});
  // ON CONFLICT (target) DO UPDATE SET changes; DO NOTHING when `changes` is empty.
  Insert& on_conflict_do_update(std::initializer_list<std::string_view> target, Assignments changes);
  // ON CONFLICT (target) DO UPDATE SET changes WHERE `only_if`: the conflicting row is changed only
  // when the condition holds of it (refer to it by the table's name), and is otherwise left alone
  // and not returned. Both dialects.
  Insert& on_conflict_do_update(std::initializer_list<std::string_view> target, Assignments changes, Sql only_if);
  // RETURNING list (column references).
  Insert& returning(Sql list);

  Rendered render(SqlDialect dialect) const;

 private:
  using Row = InsertRow;
  enum class Conflict : std::uint8_t { None, DoNothing, DoUpdate };

  void render_values_clause(const Row& row, SqlDialect dialect, Rendered& out) const;
  static void render_tuple(const Row& row, SqlDialect dialect, Rendered& out);

  std::string table_;
  bool batch_ = false;
  bool replace_ = false;
  bool or_rollback_ = false;
  std::vector<Row> rows_;
  Conflict conflict_ = Conflict::None;
  std::vector<std::string> target_;
  Assignments changes_;
  std::optional<Sql> conflict_filter_;
  std::optional<Sql> returning_;
};

class Update {
 public:
  explicit Update(std::string_view table);
  Update& set(std::string_view column, Sql value);
  Update& set(std::string_view column, OptSql value);
  Update& set(Column column, Sql value) { return set(column.name, std::move(value)); }
  Update& set(Column column, OptSql value) { return set(column.name, std::move(value)); }
  Update& set(const Assignments& changes);
  // Adds one condition; WHERE is written only when at least one was given.
  Update& where(Sql cond);
  Update& where(std::optional<Sql> cond);

  // Fails with kNoChangesMessage (a storage error) when no assignment is left.
  Result<Rendered> render(SqlDialect dialect) const;

 private:
  std::string table_;
  Assignments changes_;
  std::optional<Sql> filter_;
};

class Delete {
 public:
  explicit Delete(std::string_view table);
  // Adds one condition; WHERE is written only when at least one was given.
  Delete& where(Sql cond);
  Delete& where(std::optional<Sql> cond);
  Rendered render(SqlDialect dialect) const;

 private:
  std::string table_;
  std::optional<Sql> filter_;
};

}  // namespace tarvok::sql

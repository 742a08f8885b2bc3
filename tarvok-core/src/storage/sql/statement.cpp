/*
 * Collects the parts of SELECT, INSERT, UPDATE and DELETE statements through chained setters and
 * turns them into text and binds for one dialect. The setters only store dialect-neutral pieces;
 * nothing is written until render, which is const, so the same object can be rendered for either
 * dialect. Each render appends its clauses, text and binds together, to one Rendered, so moving a
 * clause also moves its binds. Select, Update and Delete treat conditions alike: they are ANDed in
 * call order. An Insert adds values to its last row, so the order of its row() and value() calls
 * matters.
 */
#include "storage/sql/statement.hpp"

#include <utility>

namespace tarvok::sql {

namespace {

// An absent filter writes nothing, so an UPDATE or DELETE built without a condition applies to
// every row of its table. Callers that pass only optional conditions must make sure one is present
// when that is not wanted.
void render_where(const std::optional<Sql>& filter, SqlDialect dialect, Rendered& out) {
  if (!filter) return;
  out.sql += " WHERE ";
  filter->render_into(dialect, out);
}

void render_idents(const std::vector<std::string>& names, SqlDialect dialect, Rendered& out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.sql += ", ";
    Sql::ident(names[i]).render_into(dialect, out);
  }
}

}  // namespace

// ---- Assignments -------------------------------------------------------------------------------

Assignments& Assignments::set(std::string_view column, Sql value) {
  // Items keep call order and are not merged: setting a column twice gives two assignments of it,
  // so give each column once.
  items_.push_back(Item{std::string(column), std::move(value)});
  return *this;
}

Assignments& Assignments::set(std::string_view column, OptSql value) {
  // Moving out of the optional gives an Sql, which selects the overload above; passing the
  // optional itself would call this method again without end.
  if (value) set(column, std::move(*value));
  return *this;
}

Assignments& Assignments::append(const Assignments& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  return *this;
}

Sql Assignments::to_sql() const {
  Sql s;
  for (const Item& item : items_) {
    if (!s.empty()) s += ", ";
    s += Sql::ident(item.column);
    s += " = ";
    s += item.value;
  }
  return s;
}

// ---- Select ------------------------------------------------------------------------------------

Select::Select(std::string_view table) : table_(table) {}

Select& Select::distinct(bool on) {
  distinct_ = on;
  return *this;
}
Select& Select::columns(Sql list) {
  list_ = std::move(list);
  return *this;
}
Select& Select::from(Sql source) {
  source_ = std::move(source);
  return *this;
}
Select& Select::where(Sql cond) {
  // Conditions a, b and c given in turn become ((a AND b) AND c).
  and_extend(filter_, std::move(cond));
  return *this;
}
Select& Select::where(std::optional<Sql> cond) {
  if (cond) where(std::move(*cond));
  return *this;
}
Select& Select::group_by(Sql list) {
  group_ = std::move(list);
  return *this;
}
Select& Select::order_by(Sql terms) {
  order_ = std::move(terms);
  return *this;
}
Select& Select::limit(std::int64_t n) {
  limit_ = n;
  return *this;
}
Select& Select::offset(std::int64_t n) {
  offset_ = n;
  return *this;
}
Select& Select::for_update(bool skip_locked) {
  lock_ = skip_locked ? Lock::ForUpdateSkipLocked : Lock::ForUpdate;
  return *this;
}

Rendered Select::render(SqlDialect dialect) const {
  // The clauses must stay in this sequence: SQL fixes the order of the text, and SQLite's plain ?
  // placeholders take the binds in the order they were appended. With limit 20 and offset 40, the
  // last two binds are 20 and 40.
  Rendered out;
  out.sql = "SELECT ";
  if (distinct_) out.sql += "DISTINCT ";
  list_.render_into(dialect, out);
  out.sql += " FROM ";
  if (source_) {
    source_->render_into(dialect, out);
  } else {
    Sql::ident(table_).render_into(dialect, out);
  }
  render_where(filter_, dialect, out);
  if (group_) {
    out.sql += " GROUP BY ";
    group_->render_into(dialect, out);
  }
  if (order_) {
    out.sql += " ORDER BY ";
    order_->render_into(dialect, out);
  }
  if (limit_) {
    out.sql += " LIMIT ";
    // The number is a bind rather than text, so pages that differ only in limit or offset values
    // share one statement text.
    int8(*limit_).render_into(dialect, out);
  } else if (offset_ && dialect == SqlDialect::Sqlite) {
    // SQLite has no OFFSET without LIMIT; -1 means no limit.
    out.sql += " LIMIT -1 ";
  }
  if (offset_) {
    out.sql += " OFFSET ";
    int8(*offset_).render_into(dialect, out);
  }
  // The row lock closes the statement, after LIMIT and OFFSET. SQLite has no FOR UPDATE, so a
  // stored lock is passed over there.
  if (dialect == SqlDialect::Postgres) {
    switch (lock_) {
      case Lock::None:
        break;
      case Lock::ForUpdate:
        out.sql += " FOR UPDATE";
        break;
      case Lock::ForUpdateSkipLocked:
        out.sql += " FOR UPDATE SKIP LOCKED";
        break;
    }
  }
  return out;
}

// ---- Insert ------------------------------------------------------------------------------------

InsertRow& InsertRow::value(std::string_view column, Sql v) {
  // The explicit OptSql wrapper selects the overload below; a bare Sql would resolve to this
  // method again and recurse.
  return value(column, OptSql(std::move(v)));
}

InsertRow& InsertRow::value(std::string_view column, OptSql v) {
  // An absent value is still stored with its column, because only render knows the dialect and so
  // whether it becomes DEFAULT or disappears.
  values_.push_back(Value{std::string(column), std::move(v)});
  return *this;
}

// Begins with one empty row so that value() has a row to fill.
Insert::Insert(std::string_view table) : table_(table), rows_(1) {}

Insert::Insert(std::string_view table, InsertRow row) : table_(table) {
  rows_.push_back(std::move(row));
}

Insert Insert::batch(std::string_view table, std::vector<InsertRow> rows) {
  Insert ins(table);
  ins.batch_ = true;
  // Replaces the empty row that the constructor put in, which would otherwise be rendered as a row
  // of its own.
  ins.rows_ = std::move(rows);
  return ins;
}

Insert& Insert::row() {
  rows_.emplace_back();
  return *this;
}

Insert& Insert::row(InsertRow row) {
  rows_.push_back(std::move(row));
  return *this;
}

Insert& Insert::value(std::string_view column, Sql v) {
  return value(column, OptSql(std::move(v)));
}

Insert& Insert::value(std::string_view column, OptSql v) {
  // Only a batch can have no rows yet; its first value then opens the first row, so a leading
  // row() call is not required.
  if (rows_.empty()) rows_.emplace_back();
  rows_.back().value(column, std::move(v));
  return *this;
}

Insert& Insert::replace() {
  replace_ = true;
  return *this;
}

Insert& Insert::or_rollback() {
  or_rollback_ = true;
  return *this;
}

Insert& Insert::on_conflict_do_nothing(std::initializer_list<std::string_view> target) {
  conflict_ = Conflict::DoNothing;
  target_.assign(target.begin(), target.end());
  return *this;
}

Insert& Insert::on_conflict_do_update(std::initializer_list<std::string_view> target, Assignments changes) {
  conflict_ = Conflict::DoUpdate;
  target_.assign(target.begin(), target.end());
  changes_ = std::move(changes);
  return *this;
}

Insert& Insert::on_conflict_do_update(std::initializer_list<std::string_view> target, Assignments changes,
                                      Sql only_if) {
  on_conflict_do_update(target, std::move(changes));
  conflict_filter_ = std::move(only_if);
  return *this;
}

Insert& Insert::returning(Sql list) {
  returning_ = std::move(list);
  return *this;
}

// The entries of one row's tuple: a placeholder per present value, DEFAULT (PostgreSQL) or nothing
// (SQLite) per absent one.
void Insert::render_tuple(const Row& row, SqlDialect dialect, Rendered& out) {
  // A flag rather than an index decides the comma: on SQLite absent leading values are skipped,
  // and an index test would then write a comma before the first entry.
  bool first = true;
  for (const InsertRow::Value& v : row.values_) {
    if (!v.value && dialect == SqlDialect::Sqlite) continue;
    if (!first) out.sql += ", ";
    first = false;
    if (v.value) {
      v.value->render_into(dialect, out);
    } else {
      out.sql += "DEFAULT";
    }
  }
}

void Insert::render_values_clause(const Row& row, SqlDialect dialect, Rendered& out) const {
  // The name list must drop the same entries as render_tuple, or names and values would not line
  // up. For a = 1 and an absent b, PostgreSQL gets both names with a placeholder and DEFAULT,
  // while SQLite gets only a with one placeholder.
  std::vector<std::string> names;
  for (const InsertRow::Value& v : row.values_) {
    if (v.value || dialect == SqlDialect::Postgres) names.push_back(v.column);
  }
  // Reached when the row has no values, or on SQLite when all are absent; an empty pair of
  // parentheses would not be valid SQL there.
  if (names.empty()) {
    out.sql += "DEFAULT VALUES";
    return;
  }
  out.sql += '(';
  render_idents(names, dialect, out);
  out.sql += ") VALUES (";
  render_tuple(row, dialect, out);
  out.sql += ')';
}

Rendered Insert::render(SqlDialect dialect) const {
  Rendered out;
  // An empty batch has no front row to read, so it must return before the code below; conflict and
  // RETURNING clauses are ignored for it.
  if (batch_ && rows_.empty()) {
    out.sql = "SELECT 1 FROM ";
    Sql::ident(table_).render_into(dialect, out);
    out.sql += " WHERE 1=0";
    return out;
  }
  // REPLACE wins when both flags are set.
  out.sql = replace_ ? "REPLACE INTO " : or_rollback_ ? "INSERT OR ROLLBACK INTO " : "INSERT INTO ";
  Sql::ident(table_).render_into(dialect, out);
  out.sql += ' ';
  // The column list comes from the first row only; later rows add just their tuples. Each row of a
  // batch must therefore name the same columns in the same order, passing absent values as empty
  // optionals so that PostgreSQL writes DEFAULT and the tuples keep one width.
  render_values_clause(rows_.front(), dialect, out);
  for (std::size_t i = 1; i < rows_.size(); ++i) {
    out.sql += ", (";
    render_tuple(rows_[i], dialect, out);
    out.sql += ')';
  }
  if (conflict_ != Conflict::None) {
    out.sql += " ON CONFLICT";
    if (!target_.empty()) {
      out.sql += " (";
      render_idents(target_, dialect, out);
      out.sql += ')';
    }
    // SET needs at least one assignment, so an empty change list falls through to DO NOTHING, and
    // the extra condition is then not written either.
    if (conflict_ == Conflict::DoUpdate && !changes_.empty()) {
      out.sql += " DO UPDATE SET ";
      changes_.to_sql().render_into(dialect, out);
      if (conflict_filter_) {
        out.sql += " WHERE ";
        conflict_filter_->render_into(dialect, out);
      }
    } else {
      out.sql += " DO NOTHING";
    }
  }
  if (returning_) {
    out.sql += " RETURNING ";
    returning_->render_into(dialect, out);
  }
  // Every PostgreSQL tuple element may render DEFAULT, so its text is not stable enough to keep;
  // batches and DO UPDATE forms are prepared afresh on both dialects.
  if (dialect == SqlDialect::Postgres || batch_ || conflict_ == Conflict::DoUpdate) out.cacheable = false;
  return out;
}

// ---- Update ------------------------------------------------------------------------------------

Update::Update(std::string_view table) : table_(table) {}

Update& Update::set(std::string_view column, Sql value) {
  changes_.set(column, std::move(value));
  return *this;
}
Update& Update::set(std::string_view column, OptSql value) {
  changes_.set(column, std::move(value));
  return *this;
}
Update& Update::set(const Assignments& changes) {
  changes_.append(changes);
  return *this;
}
Update& Update::where(Sql cond) {
  and_extend(filter_, std::move(cond));
  return *this;
}
Update& Update::where(std::optional<Sql> cond) {
  if (cond) where(std::move(*cond));
  return *this;
}

Result<Rendered> Update::render(SqlDialect dialect) const {
  // Optional values that were all absent leave no items, so a caller that sets only optional
  // columns has to expect this error.
  if (changes_.empty()) return std::unexpected(storage_error(std::string(kNoChangesMessage)));
  Rendered out;
  out.sql = "UPDATE ";
  Sql::ident(table_).render_into(dialect, out);
  out.sql += " SET ";
  changes_.to_sql().render_into(dialect, out);
  render_where(filter_, dialect, out);
  out.cacheable = false;
  return out;
}

// ---- Delete ------------------------------------------------------------------------------------

Delete::Delete(std::string_view table) : table_(table) {}

Delete& Delete::where(Sql cond) {
  and_extend(filter_, std::move(cond));
  return *this;
}
Delete& Delete::where(std::optional<Sql> cond) {
  if (cond) where(std::move(*cond));
  return *this;
}

Rendered Delete::render(SqlDialect dialect) const {
  Rendered out;
  out.sql = "DELETE FROM ";
  Sql::ident(table_).render_into(dialect, out);
  render_where(filter_, dialect, out);
  return out;
}

}  // namespace tarvok::sql

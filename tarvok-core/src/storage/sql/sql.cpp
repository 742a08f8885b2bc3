/*
 * Builds SQL from lists of tokens and renders them into one statement string with its binds for a
 * chosen dialect. Raw text, identifiers, values and IN lists stay separate tokens while helpers
 * join pieces, so quoting and placeholder form are decided only at render time. Rendering walks
 * the tokens from left to right and appends to a single Rendered, which keeps the placeholders and
 * the bind vector in the same order. An uncacheable mark on a piece carries over to the piece it
 * is joined into and ends in the rendered statement.
 */
#include "storage/sql/sql.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvok::sql {

namespace {

// A quote character inside the name is doubled, so it cannot end the identifier early: a"b becomes
// "a""b" for PostgreSQL. Only the active dialect's own quote is doubled.
void append_identifier(std::string& out, std::string_view name, SqlDialect dialect) {
  const char quote = dialect == SqlDialect::Postgres ? '"' : '`';
  out += quote;
  for (char c : name) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
}

// Appends the placeholder of the bind about to be pushed.
void append_placeholder(Rendered& out, SqlDialect dialect) {
  if (dialect == SqlDialect::Postgres) {
    // The number comes from the binds already pushed, so this must run before the matching
    // push_back. With two binds present it writes $3; after the push it would write $4 and point
    // past the value.
    fmt::format_to(std::back_inserter(out.sql), "${}", out.binds.size() + 1);
  } else {
    out.sql += '?';
  }
}

}  // namespace

// The dot is a text token between two identifiers, so the table and the column are quoted
// separately.
Sql::Sql(Column column) {
  *this += ident(column.table);
  append_text(".");
  *this += ident(column.name);
}

Sql Sql::ident(std::string_view name) {
  Sql s;
  s.tokens_.push_back(Token{Kind::Ident, std::string(name), {}, {}});
  return s;
}

// The value is stored without a number. Numbering happens at render, so pieces with binds can be
// built and joined in any order.
Sql Sql::bind(Bind value) {
  Sql s;
  s.tokens_.push_back(Token{Kind::Bind, {}, std::move(value), {}});
  return s;
}

Sql Sql::in_list(Sql lhs, Bind list, bool negated) {
  Sql s;
  // Nested tokens carry no cache mark of their own, so the left side's mark has to be copied to
  // the new piece here.
  s.uncacheable_ = lhs.uncacheable_;
  // The left side is kept nested inside the token instead of being written in front of it, because
  // rendering may have to leave it out altogether for an empty list.
  s.tokens_.push_back(Token{negated ? Kind::NotInList : Kind::InList, {}, std::move(list), std::move(lhs.tokens_)});
  return s;
}

void Sql::append_text(std::string_view text) {
  if (text.empty()) return;
  // Adjacent text is merged into one token, so a piece built from many small strings stays short.
  if (!tokens_.empty() && tokens_.back().kind == Kind::Text) {
    tokens_.back().text += text;
  } else {
    tokens_.push_back(Token{Kind::Text, std::string(text), {}, {}});
  }
}

Sql& Sql::operator+=(const Sql& other) {
  for (const Token& t : other.tokens_) {
    if (t.kind == Kind::Text) {
      append_text(t.text);
    } else {
      tokens_.push_back(t);
    }
  }
  uncacheable_ = uncacheable_ || other.uncacheable_;
  return *this;
}

Sql& Sql::operator+=(Sql&& other) {
  // An empty target takes over the whole token vector instead of moving tokens one by one. The
  // cache mark still has to be merged before the early return.
  if (tokens_.empty()) {
    tokens_ = std::move(other.tokens_);
    uncacheable_ = uncacheable_ || other.uncacheable_;
    return *this;
  }
  for (Token& t : other.tokens_) {
    if (t.kind == Kind::Text) {
      append_text(t.text);
    } else {
      tokens_.push_back(std::move(t));
    }
  }
  uncacheable_ = uncacheable_ || other.uncacheable_;
  return *this;
}

// Taking a by value lets a chain of + move the growing piece along; only the right-hand side is
// copied at each step.
Sql operator+(Sql a, const Sql& b) {
  a += b;
  return a;
}

void Sql::render_tokens(const std::vector<Token>& tokens, SqlDialect dialect, Rendered& out) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::Text:
        out.sql += t.text;
        break;
      case Kind::Ident:
        append_identifier(out.sql, t.text, dialect);
        break;
      case Kind::Bind:
        append_placeholder(out, dialect);
        out.binds.push_back(t.bind);
        break;
      case Kind::InList:
      case Kind::NotInList: {
        const bool negated = t.kind == Kind::NotInList;
        if (dialect == SqlDialect::Postgres) {
          // PostgreSQL takes the whole list as one array bind, so the text is the same for any
          // length. The left side is rendered first, so its own binds get the lower numbers.
          out.sql += '(';
          render_tokens(t.lhs, dialect, out);
          out.sql += negated ? " != ALL(" : " = ANY(";
          append_placeholder(out, dialect);
          out.binds.push_back(t.bind);
          out.sql += "))";
          break;
        }
        // SQLite has no array binds: one placeholder per element, and the text varies with the
        // list, so the statement is not worth caching.
        out.cacheable = false;
        // The list is unpacked into single binds. The values [4, 7] give "(x IN (?, ?))" and two
        // Int4 binds, where PostgreSQL would get one.
        std::vector<Bind> elements;
        if (const auto* texts = std::get_if<std::vector<std::string>>(&t.bind.value)) {
          for (const auto& v : *texts) elements.push_back(Bind{BindType::Text, v});
        } else if (const auto* ints = std::get_if<std::vector<std::int32_t>>(&t.bind.value)) {
          for (std::int32_t v : *ints) elements.push_back(Bind{BindType::Int4, v});
        }
        // An empty list becomes a constant with the result that = ANY and != ALL give for an empty
        // array: nothing is in it, and everything is not in it. The left side is skipped along
        // with its binds, so placeholders and binds still match in number.
        if (elements.empty()) {
          out.sql += negated ? "(1=1)" : "(1=0)";
          break;
        }
        out.sql += '(';
        render_tokens(t.lhs, dialect, out);
        out.sql += negated ? " NOT IN (" : " IN (";
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i) out.sql += ", ";
          append_placeholder(out, dialect);
          out.binds.push_back(std::move(elements[i]));
        }
        out.sql += "))";
        break;
      }
    }
  }
}

// Appends to whatever out already holds, so PostgreSQL numbering continues from its existing
// binds. The cacheable flag is only ever cleared here, not set back to true.
void Sql::render_into(SqlDialect dialect, Rendered& out) const {
  if (uncacheable_) out.cacheable = false;
  render_tokens(tokens_, dialect, out);
}

Rendered render(const Sql& piece, SqlDialect dialect) {
  Rendered out;
  piece.render_into(dialect, out);
  return out;
}

std::string debug_statement(const Rendered& statement) {
  return statement.sql + " " + debug_binds(statement.binds);
}

// ---- Binds -------------------------------------------------------------------------------------

Sql text(std::string_view v) {
  return Sql::bind(Bind{BindType::Text, std::string(v)});
}
Sql bytes(std::span<const std::uint8_t> v) {
  return Sql::bind(Bind{BindType::Bytes, std::vector<std::uint8_t>(v.begin(), v.end())});
}
Sql int4(std::int32_t v) {
  return Sql::bind(Bind{BindType::Int4, v});
}
// An absent value still produces a bind: the placeholder remains and the type stays Int4, with no
// number in it. Use opt_int4() when the absence should leave the piece out.
Sql int4(const std::optional<std::int32_t>& v) {
  return v ? int4(*v) : Sql::bind(Bind{BindType::Int4, {}});
}
Sql int8(std::int64_t v) {
  return Sql::bind(Bind{BindType::Int8, v});
}
Sql int8(const std::optional<std::int64_t>& v) {
  return v ? int8(*v) : Sql::bind(Bind{BindType::Int8, {}});
}
Sql boolean(bool v) {
  return Sql::bind(Bind{BindType::Bool, v});
}
Sql boolean(const std::optional<bool>& v) {
  return v ? boolean(*v) : Sql::bind(Bind{BindType::Bool, {}});
}
Sql float8(double v) {
  return Sql::bind(Bind{BindType::Double, v});
}
Sql float8(const std::optional<double>& v) {
  return v ? float8(*v) : Sql::bind(Bind{BindType::Double, {}});
}
Bind text_list_bind(std::vector<std::string> v) {
  return Bind{BindType::TextList, std::move(v)};
}
Bind int4_list_bind(std::vector<std::int32_t> v) {
  return Bind{BindType::Int4List, std::move(v)};
}
Sql text_list(std::vector<std::string> v) {
  return Sql::bind(text_list_bind(std::move(v)));
}
Sql int4_list(std::vector<std::int32_t> v) {
  return Sql::bind(int4_list_bind(std::move(v)));
}

// An absent value gives no piece at all, unlike the optional overloads of int4() and its siblings.
// An empty string counts as present and is bound.
OptSql opt_text(const std::optional<std::string>& v) {
  return v ? OptSql(text(*v)) : std::nullopt;
}
OptSql opt_bytes(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? OptSql(bytes(std::span<const std::uint8_t>(*v))) : std::nullopt;
}
OptSql opt_int4(const std::optional<std::int32_t>& v) {
  return v ? OptSql(int4(*v)) : std::nullopt;
}
OptSql opt_int8(const std::optional<std::int64_t>& v) {
  return v ? OptSql(int8(*v)) : std::nullopt;
}
OptSql opt_boolean(const std::optional<bool>& v) {
  return v ? OptSql(boolean(*v)) : std::nullopt;
}
OptSql opt_float8(const std::optional<double>& v) {
  return v ? OptSql(float8(*v)) : std::nullopt;
}

// ---- Conditions and expressions ----------------------------------------------------------------

#define TARVOK_SQL_BINARY(fn, op) \
  Sql fn(Sql a, Sql b) {          \
    Sql s = Sql::lit("(");        \
    s += std::move(a);            \
    s += op;                      \
    s += std::move(b);            \
    s += ")";                     \
    return s;                     \
  }
// Each operator wraps its result in parentheses, so nesting alone fixes the grouping: and_(or_(a,
// b), c) gives ((a OR b) AND c). Both operands must be non-empty, since the operator is written in
// any case.
TARVOK_SQL_BINARY(eq, " = ")
TARVOK_SQL_BINARY(ne, " != ")
TARVOK_SQL_BINARY(lt, " < ")
TARVOK_SQL_BINARY(le, " <= ")
TARVOK_SQL_BINARY(gt, " > ")
TARVOK_SQL_BINARY(ge, " >= ")
TARVOK_SQL_BINARY(like, " LIKE ")
TARVOK_SQL_BINARY(and_, " AND ")
TARVOK_SQL_BINARY(or_, " OR ")
TARVOK_SQL_BINARY(plus, " + ")
TARVOK_SQL_BINARY(minus, " - ")
#undef TARVOK_SQL_BINARY

Sql is_null(Sql a) {
  return Sql::lit("(") + a + " IS NULL)";
}
Sql is_not_null(Sql a) {
  return Sql::lit("(") + a + " IS NOT NULL)";
}
Sql paren(Sql a) {
  return Sql::lit("(") + a + ")";
}
Sql not_(Sql a) {
  return Sql::lit(" NOT (") + a + ")";
}

// The condition is kept as one list token until render, because its shape depends on both the
// dialect and the number of values.
Sql in_texts(Sql a, std::vector<std::string> values) {
  return Sql::in_list(std::move(a), text_list_bind(std::move(values)), false);
}
Sql not_in_texts(Sql a, std::vector<std::string> values) {
  return Sql::in_list(std::move(a), text_list_bind(std::move(values)), true);
}
Sql in_int4s(Sql a, std::vector<std::int32_t> values) {
  return Sql::in_list(std::move(a), int4_list_bind(std::move(values)), false);
}
Sql not_in_int4s(Sql a, std::vector<std::int32_t> values) {
  return Sql::in_list(std::move(a), int4_list_bind(std::move(values)), true);
}

Sql case_when(Sql cond, Sql then, Sql otherwise) {
  return Sql::lit("CASE WHEN (") + cond + ") THEN (" + then + ") ELSE (" + otherwise + ") END";
}

// No namespace means rows whose column is NULL. It needs IS NULL because a comparison with NULL
// through = is not true for any row.
Sql namespace_filter(Column column, const std::optional<std::string>& namespace_name) {
  return namespace_name ? eq(column, text(*namespace_name)) : is_null(column);
}

// Here no namespace means no restriction, so rows of all namespaces pass, whereas
// namespace_filter() would keep just those with NULL.
std::optional<Sql> namespace_eq_if(Column column, const std::optional<std::string>& namespace_name) {
  if (!namespace_name) return std::nullopt;
  return eq(column, text(*namespace_name));
}

// Terms fold to the left: adding a, b and c gives ((a AND b) AND c). A filter that received no
// term stays empty, which tells the caller that there is no condition to write.
void and_extend(std::optional<Sql>& filter, Sql term) {
  if (filter) {
    filter = and_(std::move(*filter), std::move(term));
  } else {
    filter = std::move(term);
  }
}

// ---- Lists, aggregates, orderings --------------------------------------------------------------

Sql list(std::span<const Sql> items) {
  Sql s;
  for (const Sql& item : items) {
    if (item.empty()) continue;
    // The separator depends on what has been written so far, not on the item's index, so skipped
    // items leave no stray comma: an empty piece, a and b give "a, b".
    if (!s.empty()) s += ", ";
    s += item;
  }
  return s;
}
Sql list(std::initializer_list<Sql> items) {
  return list(std::span<const Sql>(items.begin(), items.size()));
}

Sql columns(std::span<const Column> cols) {
  Sql s;
  for (const Column& c : cols) {
    if (!s.empty()) s += ", ";
    s += Sql(c);
  }
  return s;
}
Sql columns(std::initializer_list<Column> cols) {
  return columns(std::span<const Column>(cols.begin(), cols.size()));
}

Sql count(Sql column) {
  return Sql::lit("count(") + column + ")";
}
Sql min(Sql column) {
  return Sql::lit("min(") + column + ")";
}
Sql coalesce(Sql a, Sql b) {
  return Sql::lit("COALESCE(") + a + ", " + b + ")";
}
Sql sum(Sql column) {
  return Sql::lit("sum(") + column + ")";
}
Sql count_star() {
  return Sql::lit("COUNT(*)");
}
Sql asc(Sql column) {
  return std::move(column) + " ASC";
}
Sql desc(Sql column) {
  return std::move(column) + " DESC";
}

// Each table name is quoted as one identifier, so a dotted name would be read as a single table
// name and not as schema and table. The ON condition is inserted as it stands.
Sql left_join(std::string_view left, std::string_view right, Sql on) {
  return Sql::lit("(") + Sql::ident(left) + " LEFT OUTER JOIN " + Sql::ident(right) + " ON " + on + ")";
}

}  // namespace tarvok::sql

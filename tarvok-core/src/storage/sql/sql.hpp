#pragma once
// Sql: a dialect-neutral piece of a statement (literal text, identifiers, binds) and the pieces
// every statement is composed of. A piece is rendered for one dialect at the end, in one walk that
// writes the text and collects the binds together, so placeholder numbers and bind order always
// agree. Caller values only ever become binds; literal text is accepted from string literals only.
//
//   Sql cond = and_(eq(jobs::queue, text(queue)), le(jobs::scheduled_at, int8(now)));
//   Rendered r = render(cond, SqlDialect::Postgres);  // ((("jobs"."queue" = $1) AND (...)))
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/sql/bind.hpp"
#include "storage/sql/dialect.hpp"

namespace tarvok::sql {

// A column of a table. Converts to the qualified reference table.column; statements that name a
// column bare (INSERT lists, SET targets, ON CONFLICT targets) take its `name`.
struct Column {
  std::string_view table;
  std::string_view name;
};

// The text and the ordered binds of one rendered statement or piece.
struct Rendered {
  std::string sql;
  std::vector<Bind> binds;
  // False when the statement must be prepared afresh at each execution.
  bool cacheable = true;
};

class Sql {
 public:
  Sql() = default;
  Sql(Column column);  // NOLINT: a column is usable wherever a piece is

  // Constant SQL text. Only string literals are accepted so that no runtime text is spliced in.
  template <std::size_t N>
  static Sql lit(const char (&text)[N]) {
    Sql s;
    s.append_text(std::string_view(text, N - 1));
    return s;
  }
  // An identifier, quoted for the dialect at render time (quote characters doubled).
  static Sql ident(std::string_view name);
  static Sql bind(Bind value);
  // value IN list; renders "(lhs = ANY($n))" on PostgreSQL, "(lhs IN (?, ?))" on SQLite, where an
  // empty list is "(1=0)" and nothing is bound. `list` is a TextList or Int4List bind.
  static Sql in_list(Sql lhs, Bind list, bool negated);

  template <std::size_t N>
  Sql& operator+=(const char (&text)[N]) {
    append_text(std::string_view(text, N - 1));
    return *this;
  }
  Sql& operator+=(const Sql& other);
  Sql& operator+=(Sql&& other);

  // True when the piece renders no text at all.
  bool empty() const { return tokens_.empty(); }
  // Marks the statement this piece ends up in as unfit for the prepared-statement cache.
  Sql& uncacheable() {
    uncacheable_ = true;
    return *this;
  }
  bool is_uncacheable() const { return uncacheable_; }

  // Renders into `out`, appending text and binds.
  void render_into(SqlDialect dialect, Rendered& out) const;

 private:
  enum class Kind : std::uint8_t { Text, Ident, Bind, InList, NotInList };
  struct Token {
    Kind kind;
    std::string text;        // Text, Ident
    Bind bind;               // Bind, InList, NotInList
    std::vector<Token> lhs;  // InList, NotInList
  };
  void append_text(std::string_view text);
  static void render_tokens(const std::vector<Token>& tokens, SqlDialect dialect, Rendered& out);

  std::vector<Token> tokens_;
  bool uncacheable_ = false;
};

template <std::size_t N>
Sql operator+(Sql a, const char (&text)[N]) {
  a += text;
  return a;
}
Sql operator+(Sql a, const Sql& b);

// Renders one piece (or a whole statement) for a dialect.
Rendered render(const Sql& piece, SqlDialect dialect);

// The text followed by its binds, for logs and test failures.
std::string debug_statement(const Rendered& statement);

// ---- Binds -------------------------------------------------------------------------------------
// A present value. The overloads on std::optional bind SQL NULL of the type when the value is absent
// (what a SET value or a comparison wants); the opt_* forms instead give no piece at all for an
// absent value, which an INSERT writes as DEFAULT (PostgreSQL) or leaves out (SQLite), and a SET
// list skips.
using OptSql = std::optional<Sql>;

template <class T, class U>
concept Exactly = std::same_as<std::remove_cvref_t<T>, U>;

Sql text(std::string_view v);
template <Exactly<std::optional<std::string>> T>
Sql text(T&& v) {
  return v ? text(std::string_view(*v)) : Sql::bind(Bind{BindType::Text, {}});
}
Sql bytes(std::span<const std::uint8_t> v);
template <Exactly<std::optional<std::vector<std::uint8_t>>> T>
Sql bytes(T&& v) {
  return v ? bytes(std::span<const std::uint8_t>(*v)) : Sql::bind(Bind{BindType::Bytes, {}});
}
Sql int4(std::int32_t v);
Sql int4(const std::optional<std::int32_t>& v);
Sql int8(std::int64_t v);
Sql int8(const std::optional<std::int64_t>& v);
Sql boolean(bool v);
Sql boolean(const std::optional<bool>& v);
Sql float8(double v);
Sql float8(const std::optional<double>& v);
Sql text_list(std::vector<std::string> v);
Sql int4_list(std::vector<std::int32_t> v);
Bind text_list_bind(std::vector<std::string> v);
Bind int4_list_bind(std::vector<std::int32_t> v);

OptSql opt_text(const std::optional<std::string>& v);
OptSql opt_bytes(const std::optional<std::vector<std::uint8_t>>& v);
OptSql opt_int4(const std::optional<std::int32_t>& v);
OptSql opt_int8(const std::optional<std::int64_t>& v);
OptSql opt_boolean(const std::optional<bool>& v);
OptSql opt_float8(const std::optional<double>& v);

// ---- Conditions and expressions ----------------------------------------------------------------
// Every comparison and connective carries its own parentheses.
Sql eq(Sql a, Sql b);
Sql ne(Sql a, Sql b);
Sql lt(Sql a, Sql b);
Sql le(Sql a, Sql b);
Sql gt(Sql a, Sql b);
Sql ge(Sql a, Sql b);
Sql like(Sql a, Sql pattern);
Sql is_null(Sql a);
Sql is_not_null(Sql a);
Sql and_(Sql a, Sql b);
Sql or_(Sql a, Sql b);
Sql not_(Sql a);
Sql plus(Sql a, Sql b);
Sql minus(Sql a, Sql b);
// One more pair of parentheses around a condition, where a statement nests one.
Sql paren(Sql a);
// a IN list / a NOT IN list over a text list or an int4 list.
Sql in_texts(Sql a, std::vector<std::string> values);
Sql not_in_texts(Sql a, std::vector<std::string> values);
Sql in_int4s(Sql a, std::vector<std::int32_t> values);
Sql not_in_int4s(Sql a, std::vector<std::int32_t> values);
// CASE WHEN (cond) THEN (then) ELSE (otherwise) END
Sql case_when(Sql cond, Sql then, Sql otherwise);

// The two namespace scopings. The filter form sees only the given namespace, or only rows without
// one (IS NULL, nothing bound); the optional equality adds no condition at all when none is given.
// An absent namespace is never bound as NULL.
Sql namespace_filter(Column column, const std::optional<std::string>& namespace_name);
std::optional<Sql> namespace_eq_if(Column column, const std::optional<std::string>& namespace_name);

// A filter assembled term by term: the first term is the filter, each further term t turns the
// filter f into (f AND t).
void and_extend(std::optional<Sql>& filter, Sql term);

// ---- Lists, aggregates, orderings --------------------------------------------------------------
// Items separated by ", ", empty items skipped with their separator.
Sql list(std::span<const Sql> items);
Sql list(std::initializer_list<Sql> items);
Sql columns(std::span<const Column> cols);
Sql columns(std::initializer_list<Column> cols);
Sql count(Sql column);       // count(column)
Sql min(Sql column);         // min(column)
Sql coalesce(Sql a, Sql b);  // COALESCE(a, b)
Sql sum(Sql column);         // sum(column)
Sql count_star();            // COUNT(*)
Sql asc(Sql column);         // column ASC
Sql desc(Sql column);        // column DESC
// (left LEFT OUTER JOIN right ON cond)
Sql left_join(std::string_view left, std::string_view right, Sql on);

}  // namespace tarvok::sql

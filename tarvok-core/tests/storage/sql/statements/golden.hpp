#pragma once
// Golden-text checks of rendered statements: each case gives its PostgreSQL text and binds; the
// SQLite text is the same with backquotes and ? unless the case spells it out (list binds).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok::sql::golden {

inline Bind T(std::string v) {
  return Bind{BindType::Text, std::move(v)};
}
inline Bind I4(std::int32_t v) {
  return Bind{BindType::Int4, v};
}
inline Bind I8(std::int64_t v) {
  return Bind{BindType::Int8, v};
}
inline Bind B(bool v) {
  return Bind{BindType::Bool, v};
}
inline Bind Blob(std::vector<std::uint8_t> v) {
  return Bind{BindType::Bytes, std::move(v)};
}
inline Bind Texts(std::vector<std::string> v) {
  return Bind{BindType::TextList, std::move(v)};
}
inline Bind Int4s(std::vector<std::int32_t> v) {
  return Bind{BindType::Int4List, std::move(v)};
}
inline Bind Null(BindType t) {
  return Bind{t, {}};
}

// Statement text written plainly, identifiers without their quoting: every lower-case
// word not directly followed by "(" (count(, min( are functions) is an identifier and gets double
// quotes, so "UPDATE jobs SET status = $1 WHERE (jobs.id = $2)" gives the PostgreSQL text.
inline std::string pg(const std::string& plain) {
  std::string out;
  for (std::size_t i = 0; i < plain.size();) {
    const char c = plain[i];
    if ((c >= 'a' && c <= 'z') || c == '_') {
      std::size_t j = i;
      while (j < plain.size() &&
             ((plain[j] >= 'a' && plain[j] <= 'z') || (plain[j] >= '0' && plain[j] <= '9') || plain[j] == '_')) {
        ++j;
      }
      const std::string word = plain.substr(i, j - i);
      if (j < plain.size() && plain[j] == '(') {
        out += word;
      } else {
        out += '"' + word + '"';
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The PostgreSQL text with SQLite's quoting and placeholders.
inline std::string sqlite_text(const std::string& pg) {
  std::string out;
  for (std::size_t i = 0; i < pg.size(); ++i) {
    if (pg[i] == '"') {
      out += '`';
    } else if (pg[i] == '$') {
      out += '?';
      while (i + 1 < pg.size() && pg[i + 1] >= '0' && pg[i + 1] <= '9') ++i;
    } else {
      out += pg[i];
    }
  }
  return out;
}

inline Rendered ok(Result<Rendered> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : Rendered{};
}

// `pg` and `sqlite` are written in the unquoted form above.
struct Case {
  const char* name;
  std::function<Rendered(SqlDialect)> build;
  std::string pg;
  std::vector<Bind> binds;
  // Only where SQLite differs beyond quoting and placeholders.
  std::optional<std::string> sqlite = std::nullopt;
  std::optional<std::vector<Bind>> sqlite_binds = std::nullopt;
};

inline void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string pg_text = pg(c.pg);
  const Rendered on_pg = c.build(SqlDialect::Postgres);
  EXPECT_EQ(on_pg.sql, pg_text) << "[pg]";
  EXPECT_EQ(debug_binds(on_pg.binds), debug_binds(c.binds)) << "[pg]";
  const Rendered lite = c.build(SqlDialect::Sqlite);
  EXPECT_EQ(lite.sql, sqlite_text(c.sqlite ? pg(*c.sqlite) : pg_text)) << "[sqlite]";
  EXPECT_EQ(debug_binds(lite.binds), debug_binds(c.sqlite_binds.value_or(c.binds))) << "[sqlite]";
}

inline void check_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) check(c);
}

}  // namespace tarvok::sql::golden

#pragma once
// Golden-text tables written from the SQLite side (golden.hpp writes them from the PostgreSQL side):
// a case gives the SQLite text with its quoting; the PostgreSQL text is the same with double quotes
// for backquotes and $1, $2 ... for the question marks, unless the case spells it out (list binds
// and DEFAULT places, which differ in form). Binds are the same in both dialects unless the case
// gives PostgreSQL's own list.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/sql/sql.hpp"
#include "storage/sql/statements/golden.hpp"

namespace tarvok::sql::golden::lite {

// The PostgreSQL form of an SQLite golden text: " for `, $n for the n-th ?.
inline std::string pg_text_of(const std::string& sqlite) {
  std::string out;
  int n = 0;
  for (char c : sqlite) {
    if (c == '`') {
      out += '"';
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::function<Rendered(SqlDialect)> build;
  std::string sqlite;
  std::vector<Bind> binds;
  std::optional<std::string> pg = std::nullopt;
  std::optional<std::vector<Bind>> pg_binds = std::nullopt;
};

// Identifier quotes removed: the unquoted form golden::check writes its texts in.
inline std::string unquoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '`' && c != '"') out += c;
  }
  return out;
}

// Checked as golden::check checks its own cases.
inline void check(const Case& c) {
  golden::Case g{c.name,
                 c.build,
                 unquoted(c.pg ? *c.pg : pg_text_of(c.sqlite)),
                 c.pg_binds.value_or(c.binds),
                 unquoted(pg_text_of(c.sqlite)),
                 c.binds};
  golden::check(g);
}

// `table`.`a`, `table`.`b`, ... in SQLite quoting.
inline std::string cols(const std::string& table, std::initializer_list<const char*> names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ", ";
    out += "`" + table + "`.`" + name + "`";
  }
  return out;
}

inline void check_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) check(c);
}

}  // namespace tarvok::sql::golden::lite

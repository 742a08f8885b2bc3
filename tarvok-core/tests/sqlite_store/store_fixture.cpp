/*
 * Runs plain SQL on the fixture's storage through a borrowed connection, with `count` built on
 * `strings`, which reads only the first column of each row.
 */
#include "sqlite_store/store_fixture.hpp"

#include "storage/sqlite/transaction.hpp"

namespace tarvok::testing {

void SqliteStoreTest::exec(std::string_view sql) {
  auto done = with_sqlite_connection(storage_, [&](SqliteConnection& conn) { return conn.execute(sql); });
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// A NULL comes back as the text "NULL", the same as a stored string of that spelling.
std::vector<std::string> SqliteStoreTest::strings(std::string_view sql) {
  auto rows = with_sqlite_connection(storage_, [&](SqliteConnection& conn) -> Result<std::vector<std::string>> {
    auto stmt = TRY(conn.prepare_uncached(sql));
    std::vector<std::string> out;
    while (TRY(stmt.step())) out.emplace_back(stmt.is_null(0) ? "NULL" : std::string(stmt.column_text(0)));
    return out;
  });
  EXPECT_TRUE(rows) << rows.error().display() << "\n" << sql;
  return rows ? *rows : std::vector<std::string>{};
}

std::int64_t SqliteStoreTest::count(std::string_view sql) {
  auto rows = strings(sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  // The query must yield a number: stoll throws on "NULL" or other text that does not start with
  // one.
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

}  // namespace tarvok::testing

/*
 * Writes rows for the side-store tests, either as rendered statements or through the shared
 * dead-letter helper.
 */
#include "storage/sqlite/side_fixture.hpp"

#include <gtest/gtest.h>

#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok::testing {

void run_all(const SqliteStorage& storage, const std::vector<sql::Rendered>& statements) {
  auto done = run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    // TRY leaves at the first failure, and the transaction then keeps none of the earlier
    // statements.
    for (const auto& statement : statements) TRY(sql::sqlite_execute(conn, statement));
    return {};
  });
  ASSERT_TRUE(done) << done.error().display();
}

void store_dead_letters(const SqliteStorage& storage, const std::string& prefix, int n, std::int64_t failed_at,
                        std::optional<std::string> namespace_name, std::optional<std::int64_t> result_ttl_ms) {
  // Wrapping the store in Storage selects the shared overload; passing it unwrapped would call
  // this function again without end.
  store_dead_letters(Storage(storage), prefix, n, failed_at, std::move(namespace_name), result_ttl_ms);
}

}  // namespace tarvok::testing

#include "storage/sqlite/tokens.hpp"

#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql_common/token_bucket.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

Result<bool> sqlite_take_rate_token(const SqliteStorage& storage, const std::string& key, std::uint32_t count,
                                    double max_tokens, double refill_rate) {
  // Read before the checkout, so a wait for a connection counts as elapsed time next take.
  return sqlite_take_rate_token_at(storage, key, count, max_tokens, refill_rate, now_ms());
}

Result<bool> sqlite_take_rate_token_at(const SqliteStorage& storage, const std::string& key, std::uint32_t count,
                                       double max_tokens, double refill_rate, std::int64_t now) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    auto stored =
        TRY(sqlite_query_one<sql::RateLimitRow>(conn, sql::select_rate_limit_by_key_sqlite(key),
                                                [](sql::SqliteRowReader& r) { return sql::read_rate_limit_row(r); }));
    sql::RateLimitRow bucket = stored ? std::move(*stored) : new_token_bucket(key, max_tokens, refill_rate, now);
    const bool taken = refill_and_take(bucket, now, static_cast<double>(count), max_tokens, refill_rate);
    // Written also when nothing was taken, so the refill and last_refill persist.
    TRY(sql::sqlite_execute(conn, sql::upsert_rate_limits(SqlDialect::Sqlite, bucket)));
    return taken;
  });
}

}  // namespace tarvok

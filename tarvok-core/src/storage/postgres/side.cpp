/*
 * Takes tokens from a rate-limit bucket by reading its row under a lock, working out the refill in
 * C++ and writing the row back. The public form supplies the time and the transaction; the _tx
 * form needs both from its caller, because the lock lasts only as long as the transaction.
 */
#include "storage/postgres/side.hpp"

#include "storage/postgres/backend_constants.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql_common/token_bucket.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
using postgres_backend::kDialect;
}  // namespace

Result<bool> pg_take_rate_token(const PostgresStorage& storage, const std::string& key, std::uint32_t count,
                                double max_tokens, double refill_rate) {
  // Read before the checkout, so a wait for a connection counts as elapsed time next take.
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage, [&](PgConnection& conn) {
    return pg_take_rate_token_tx(conn, key, count, max_tokens, refill_rate, now);
  });
}

Result<bool> pg_take_rate_token_tx(PgConnection& conn, const std::string& key, std::uint32_t count, double max_tokens,
                                   double refill_rate, std::int64_t now) {
  // The row must exist before the next select, since FOR UPDATE has nothing to lock for an absent
  // key and two first takers would not wait for each other.
  TRY(sql::pg_execute(conn, sql::pg_rate_limit_create_if_absent(key, max_tokens, refill_rate, now)));
  PgResult locked = TRY(sql::pg_query(conn, sql::pg_rate_limit_row_for_update(key)));
  sql::RateLimitRow bucket = TRY(sql::read_first_rate_limit_row_pg(locked));
  const bool taken = refill_and_take(bucket, now, static_cast<double>(count), max_tokens, refill_rate);
  // The row is still locked, so no other taker's write can fall between the read and this one.
  TRY(sql::pg_execute(conn, sql::upsert_rate_limits(kDialect, bucket)));
  return taken;
}

}  // namespace tarvok

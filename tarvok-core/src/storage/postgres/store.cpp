#include "storage/postgres/store.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/advisory_keys.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql_common/migration.hpp"
#include "storage/sql_common/row_readers.hpp"
#include "util/clock.hpp"
#include "util/thread.hpp"
#include "util/url_redact.hpp"

namespace tarvok {

namespace {

bool schema_char_allowed(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Runs `body` while this connection holds the session advisory lock `key`; the lock is released
// on every path (a connection that lost its server drops the lock with the session).
template <class F>
auto with_session_lock(PgConnection& conn, std::int64_t key, F&& body) -> decltype(body()) {
  const PgParam param{pg_oid::kInt8, sql::pg_binary_value(sql::Bind{sql::BindType::Int8, key}), 1};
  TRY(conn.query("SELECT pg_advisory_lock($1)", std::span<const PgParam>(&param, 1)));
  auto outcome = std::forward<F>(body)();
  auto released = conn.query("SELECT pg_advisory_unlock($1)", std::span<const PgParam>(&param, 1));
  if (outcome && !released) return std::unexpected(std::move(released).error());
  return outcome;
}

// Wakes its channel every period until stopped; stopping joins the thread at once.
class PushTicker {
 public:
  PushTicker(ChannelSender<std::optional<std::int64_t>> sender, std::chrono::milliseconds period)
      : thread_([this, sender = std::move(sender), period]() mutable { run(sender, period); }) {}
  PushTicker(const PushTicker&) = delete;
  PushTicker& operator=(const PushTicker&) = delete;
  ~PushTicker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  void run(ChannelSender<std::optional<std::int64_t>>& sender, std::chrono::milliseconds period) {
    set_current_thread_name("tarvok-pg-wake");
    std::unique_lock lock(mu_);
    while (!stopped_.wait_for(lock, period, [this] { return stop_; })) {
      // A full channel already holds a wake; a closed one has no scheduler left to wake.
      if (sender.try_send(std::nullopt) == SendResult::Closed) return;
    }
  }

  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the state above exists
};

}  // namespace

Result<void> pg_validate_schema(std::string_view schema) {
  if (schema.empty()) return std::unexpected(config_error("Schema name cannot be empty"));
  for (const char c : schema) {
    if (!schema_char_allowed(static_cast<unsigned char>(c))) {
      return std::unexpected(config_error(
          fmt::format("Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema)));
    }
  }
  if (schema.size() > kPgMaxIdentifierBytes) {
    return std::unexpected(config_error(
        fmt::format("Invalid schema name '{}': at most {} bytes are allowed", schema, kPgMaxIdentifierBytes)));
  }
  // The server's own schemas: tables made there would sit among the catalogs (names are quoted, so
  // the match is exact).
  if (schema == "information_schema" || schema.starts_with("pg_")) {
    return std::unexpected(config_error(fmt::format(
        "Invalid schema name '{}': it names one of PostgreSQL's system schemas; give the queue a schema of its own",
        schema)));
  }
  return {};
}

Result<PostgresStorage> pg_open(const std::string& url, std::size_t pool_size, const std::string& schema,
                                bool auto_migrate, const PgOpenOptions& options) {
  TRY(pg_validate_schema(schema));
  if (pool_size == 0) return std::unexpected(config_error("max_size must be positive"));
  static std::once_flag ssl_once;
  std::call_once(ssl_once, [] { OPENSSL_init_ssl(0, nullptr); });
  PgPoolConfig config;
  config.conninfo = url;
  // A string libpq cannot read fails here, before any connection.
  config.settings = TRY(pg_connect_settings(url));
  config.max_size = pool_size;
  config.checkout_timeout = options.checkout_timeout;
  config.clock = options.clock;
  PostgresStorage storage{
      .pool = TRY(PgPool::build(std::move(config))),
      .schema = schema,
      .quota_cache = std::make_shared<QuotaCache>(),
      .url = url,
  };
  if (auto_migrate) TRY(pg_migrate(storage));
  return storage;
}

Result<PooledPgConnection> checkout_connection(const PostgresStorage& storage) {
  auto conn = TRY(storage.pool->get());
  TRY(conn->use_schema(storage.schema));
  return conn;
}

std::string pg_quote_identifier(std::string_view name) {
  return quote_identifier(name);
}

Result<bool> pg_is_migrated(const PostgresStorage& storage) {
  auto conn = TRY(checkout_connection(storage));
  PgResult result = TRY(conn->query(kPgIsMigratedQuery));
  if (result.rows() == 0) return false;
  return TRY(pg_bigint_by_name(result, 0, "count")) > 0;
}

Result<MigrationReport> pg_migrate(const PostgresStorage& storage) {
  MigrationReport report;
  {
    auto conn = TRY(checkout_connection(storage));
    const std::string create = "CREATE SCHEMA IF NOT EXISTS " + pg_quote_identifier(storage.schema);
    // Two first openings can race in the catalogue; by the retry the winner's schema is visible.
    if (auto created = conn->execute(create); !created) {
      if (!created.error().is_creation_race()) return std::unexpected(std::move(created).error());
      TRY(conn->execute(create));
    }
    report.applied = TRY(with_session_lock(*conn, migration_lock_key(storage.schema),
                                           [&] { return run_migrations_pg(*conn, kCoreLedger, core_migrations()); }));
  }
  report.archived_jobs = TRY(pg_archive_old_jobs(storage, kMaxMillis));
  return report;
}

ChannelPushListener pg_start_push_ticker(std::chrono::milliseconds period) {
  auto [sender, receiver] = make_bounded_channel<std::optional<std::int64_t>>(1);
  ChannelPushListener listener{std::move(receiver), {}, {}};
  listener.feeder = std::make_shared<PushTicker>(std::move(sender), period);
  return listener;
}

}  // namespace tarvok

#include "storage/sqlite/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "storage/sql_common/statement_totals.hpp"
#include "storage/sqlite/log_write_vfs.hpp"

namespace tarvok {

namespace {

// Counts of the statements and transactions every connection of the process runs, kept only when
// TARVOK_SQL_COUNTS names a file: the benchmark reads the totals from it after the process exits.
StatementTotals* statement_counts() {
  static StatementTotalsFile kept("TARVOK_SQL_COUNTS", StatementTotalsFile::RoundTrips::Omitted);
  return kept.totals();
}

int count_statement(unsigned, void* context, void* stmt, void*) {
  auto* counts = static_cast<StatementTotals*>(context);
  counts->statements.fetch_add(1, std::memory_order_relaxed);
  // A transaction is an explicit BEGIN or a write that commits on its own.
  auto* statement = static_cast<sqlite3_stmt*>(stmt);
  const char* sql = sqlite3_sql(statement);
  const bool begins = sql != nullptr && std::string_view(sql).starts_with("BEGIN");
  const bool commits_alone =
      sqlite3_get_autocommit(sqlite3_db_handle(statement)) != 0 && !sqlite3_stmt_readonly(statement);
  if (begins || commits_alone) counts->transactions.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// A statement that writes several rows keeps the pages it changes in a statement journal, to undo
// itself when it fails halfway; past 64 KiB (sixteen pages: a settle batch of a few jobs) SQLite
// moves the journal to a new temporary file, created, unlinked and written page by page inside the
// write transaction. Kept in memory, a batch's journal never touches a file. It is kept in memory
// whole (as with temp_store = MEMORY): a bound above which it moves to a file fails, in the
// library builds this runs on, the statement that crosses it with "database or disk is full" once
// the bound is larger than some 128 KiB (dropping a large index in a migration, for one). The
// journal holds only pages one statement changes; the engine's large writes go in batches.
constexpr int kStatementJournalSpillBytes = -1;  // never

// Process-wide settings, which only hold when they come before SQLite's initialisation (another
// user of the library in this process may have come first, and then SQLite's defaults stay):
// - memory statistics off: they take a process-wide mutex around every allocation and free SQLite
//   makes, some eighty per enqueue, and nothing here reads them;
// - statement journals kept in memory (kStatementJournalSpillBytes).
void configure_library_once() {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes);
    return true;
  }();
  (void)once;
}

}  // namespace

// The connection's prepared statements by SQL text, each marked while a caller holds it: taking a
// statement and giving it back leave the map as it is, and a text asked for again while its
// statement is out gets a statement of its own, finalized on drop. The key views the statement's
// own text (sqlite3_sql), valid as long as the statement, which lives as long as the connection.
struct SqliteStatement::Kept {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// The waits between a busy connection's tries: SQLite's own handler sleeps up to 100 ms between
// them, and among many processes taking turns at the write lock, a writer that sleeps that long
// finds it taken again every time it looks and can wait seconds; one that looks every millisecond
// at most gets its turn. The time-out is counted on the clock, as SQLite's own handler does. Not
// file-local: SqliteConnection::Impl holds it.
struct BusyWait {
  std::chrono::steady_clock::time_point since;
  std::chrono::milliseconds timeout{0};
};

struct SqliteConnection::Impl {
  static constexpr std::size_t kCachedStatements = 256;
  sqlite3* db = nullptr;
  std::unordered_map<std::string_view, SqliteStatement::Kept> cache;
  std::function<void(int)> log_watcher;
  BusyWait busy_wait;  // for set_busy_timeout

  ~Impl() {
    // Each key views its statement's text: out of the map first, then finalized.
    while (!cache.empty()) {
      sqlite3_stmt* stmt = cache.begin()->second.stmt;
      cache.erase(cache.begin());
      sqlite3_finalize(stmt);
    }
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

StorageErrorKind sqlite_error_kind(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return StorageErrorKind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return StorageErrorKind::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
      return StorageErrorKind::NotNullViolation;
    case SQLITE_CONSTRAINT_CHECK:
      return StorageErrorKind::CheckViolation;
    default:
      break;
  }
  switch (extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StorageErrorKind::Corrupt;
    default:
      return StorageErrorKind::Other;
  }
}

namespace {

Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_storage_error(db, rc));
  }
  if (stmt == nullptr) return std::unexpected(storage_error(fmt::format("no statement in sql text: {}", sql)));
  return stmt;
}

}  // namespace

CoreError sqlite_storage_error(sqlite3* db, int rc) {
  if (db == nullptr) return storage_error(sqlite3_errstr(rc), sqlite_error_kind(rc));
  return storage_error(sqlite3_errmsg(db), sqlite_error_kind(sqlite3_extended_errcode(db)));
}

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), kept_(other.kept_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    kept_ = other.kept_;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  release();
}

void SqliteStatement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (kept_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  kept_->in_use = false;
}

CoreError SqliteStatement::error(int rc) const {
  return sqlite_storage_error(db_, rc);
}

Result<void> SqliteStatement::checked(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> SqliteStatement::bind_null(int index) {
  return checked(sqlite3_bind_null(stmt_, index));
}

Result<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> SqliteStatement::bind_double(int index, double value) {
  return checked(sqlite3_bind_double(stmt_, index, value));
}

namespace {

// A null pointer would bind NULL; an empty blob must stay an empty blob.
const void* blob_data(std::span<const std::uint8_t> value) {
  static const std::uint8_t kEmpty = 0;
  return value.empty() ? &kEmpty : value.data();
}

}  // namespace

Result<void> SqliteStatement::bind_text(int index, std::string_view value) {
  return checked(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> value) {
  return checked(sqlite3_bind_blob64(stmt_, index, blob_data(value), value.size(), SQLITE_TRANSIENT));
}

Result<void> SqliteStatement::bind_text_borrowed(int index, std::string_view value) {
  return checked(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_blob_borrowed(int index, std::span<const std::uint8_t> value) {
  return checked(sqlite3_bind_blob64(stmt_, index, blob_data(value), value.size(), SQLITE_STATIC));
}

int SqliteStatement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CoreError err = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
}
void SqliteStatement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string_view{} : std::string_view{name};
}

std::optional<int> SqliteStatement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

SqliteColumnType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return SqliteColumnType::Integer;
    case SQLITE_FLOAT:
      return SqliteColumnType::Float;
    case SQLITE_TEXT:
      return SqliteColumnType::Text;
    case SQLITE_BLOB:
      return SqliteColumnType::Blob;
    default:
      return SqliteColumnType::Null;
  }
}

std::int64_t SqliteStatement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double SqliteStatement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string_view SqliteStatement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::uint8_t> SqliteStatement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view SqliteStatement::sql() const {
  return sqlite3_sql(stmt_);
}

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&&) noexcept = default;
SqliteConnection::~SqliteConnection() = default;

Result<SqliteConnection> SqliteConnection::open(const std::string& path, int busy_timeout_ms) {
  configure_library_once();
  auto impl = std::make_unique<Impl>();
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           sqlite_log_batching_vfs());
  if (rc != SQLITE_OK) {
    CoreError err = sqlite_storage_error(impl->db, rc);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  rc = sqlite3_busy_timeout(impl->db, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_storage_error(impl->db, rc));
  if (StatementTotals* counts = statement_counts()) {
    sqlite3_trace_v2(impl->db, SQLITE_TRACE_STMT, count_statement, counts);
  }
  return SqliteConnection(std::move(impl));
}

namespace {

int poll_while_busy(void* context, int count) {
  auto* wait = static_cast<BusyWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->since = now;
  if (now - wait->since >= wait->timeout) return 0;
  // 50 us for the first tries, doubling every eight, at most 800 us.
  const std::chrono::steady_clock::duration step = std::chrono::microseconds(50 << std::min(count / 8, 4));
  std::this_thread::sleep_for(std::min(step, wait->timeout - (now - wait->since)));
  return 1;
}

}  // namespace

void SqliteConnection::set_busy_timeout(int busy_timeout_ms) {
  impl_->busy_wait.timeout = std::chrono::milliseconds(busy_timeout_ms);
  sqlite3_busy_handler(impl_->db, poll_while_busy, &impl_->busy_wait);
}

Result<void> SqliteConnection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  std::string text(sql);
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_storage_error(impl_->db, rc));
  return {};
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  auto& cache = impl_->cache;
  auto it = cache.find(sql);
  if (it != cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    return SqliteStatement(it->second.stmt, impl_->db, &it->second);
  }
  sqlite3_stmt* stmt = TRY(prepare_raw(impl_->db, sql, SQLITE_PREPARE_PERSISTENT));
  if (it != cache.end() || cache.size() >= Impl::kCachedStatements) return SqliteStatement(stmt, impl_->db, nullptr);
  // SQLite keeps the text without what follows the statement, which may be the key of another.
  auto [entry, inserted] = cache.try_emplace(sqlite3_sql(stmt), SqliteStatement::Kept{stmt, true});
  if (!inserted) return SqliteStatement(stmt, impl_->db, nullptr);
  // The node's address stays put while the map grows, so the statement can point at its entry.
  return SqliteStatement(stmt, impl_->db, &entry->second);
}

Result<SqliteStatement> SqliteConnection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = TRY(prepare_raw(impl_->db, sql, 0));
  return SqliteStatement(stmt, impl_->db, nullptr);
}

void SqliteConnection::watch_log(std::function<void(int log_frames)> after_commit) {
  impl_->log_watcher = std::move(after_commit);
  // The hook takes the place of the automatic checkpoint, which SQLite runs from the same hook.
  sqlite3_wal_hook(
      impl_->db,
      [](void* context, sqlite3*, const char*, int frames) {
        static_cast<Impl*>(context)->log_watcher(frames);
        return SQLITE_OK;
      },
      impl_.get());
}

Result<SqliteLogProgress> SqliteConnection::checkpoint_passive() {
  SqliteLogProgress progress;
  const int rc = sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &progress.log_frames,
                                           &progress.copied_frames);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_storage_error(impl_->db, rc));
  return progress;
}

Result<void> SqliteConnection::sync_files() {
  // Through SQLite's handles rather than a descriptor of our own: closing any descriptor of the
  // file would drop every POSIX lock this process holds on it.
  for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(impl_->db, "main", op, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
      continue;
    }
    const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return std::unexpected(storage_error(sqlite3_errstr(rc)));
  }
  return {};
}

std::optional<SqliteLogProgress> SqliteConnection::log_index() const {
  // The index SQLite already maps for this connection, reached through its own handle: a
  // descriptor of our own on the file would drop this process's locks on it when closed.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(impl_->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr) return std::nullopt;
  // The index header, kept twice (bytes 0-47 and 48-95), then the checkpoint record from byte 96;
  // in the machine's byte order. A writer changes the two copies one after the other.
  std::uint8_t bytes[100];
  std::memcpy(bytes, const_cast<const void*>(region), sizeof(bytes));
  auto word = [&](std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes + at, sizeof(value));
    return value;
  };
  constexpr std::uint32_t kIndexVersion = 3007000;
  if (std::memcmp(bytes, bytes + 48, 48) != 0 || word(0) != kIndexVersion || bytes[12] == 0) return std::nullopt;
  return SqliteLogProgress{static_cast<int>(word(16)), static_cast<int>(word(96))};
}

std::string SqliteConnection::file_path() const {
  const char* path = sqlite3_db_filename(impl_->db, "main");
  return path != nullptr ? std::string(path) : std::string();
}

bool SqliteConnection::in_transaction() const {
  return sqlite3_get_autocommit(impl_->db) == 0;
}
bool SqliteConnection::last_failure_was_busy() const {
  const int primary = sqlite3_extended_errcode(impl_->db) & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
std::int64_t SqliteConnection::changes() const {
  return sqlite3_changes64(impl_->db);
}
std::int64_t SqliteConnection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(impl_->db);
}

}  // namespace tarvok

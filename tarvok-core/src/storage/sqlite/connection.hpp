#pragma once
// One SQLite database connection (RAII over sqlite3*) and the prepared statements it hands out.
// A connection is used by one thread at a time; statements must not outlive their connection.
#include "storage/sqlite/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "job/core_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvok {

class SqliteConnection;

// The storage type of one column value of the current row.
enum class SqliteColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

// A prepared statement. Placeholders are bound by 1-based index (as SQLite numbers "?"), result
// columns are read by 0-based index or found by name. A statement taken from the connection's cache
// goes back to it (reset, bindings cleared) when this object is dropped.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // As bind_text and bind_blob, without SQLite's copy of the value: the caller keeps the bytes
  // valid and unchanged until this statement is dropped or `index` is bound again.
  Result<void> bind_text_borrowed(int index, std::string_view value);
  Result<void> bind_blob_borrowed(int index, std::span<const std::uint8_t> value);
  int parameter_count() const;

  // Runs the statement to its next row: true when a row is ready to read, false when done.
  Result<bool> step();
  // Back to the start, keeping the bindings (use clear_bindings to drop them).
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string_view column_name(int column) const;
  // The first column whose name equals `name` byte for byte.
  std::optional<int> column_index(std::string_view name) const;
  SqliteColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == SqliteColumnType::Null; }
  // SQLite's conversions apply: a real truncates, a text parses (0 when it holds no number).
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or a getter of another type on the same column.
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;

  std::string_view sql() const;

 private:
  friend class SqliteConnection;
  struct Kept;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db, Kept* kept) : stmt_(stmt), db_(db), kept_(kept) {}
  CoreError error(int rc) const;
  Result<void> checked(int rc) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Kept* kept_ = nullptr;  // its place in the connection's cache; null for a statement finalized on drop
};

// How far one checkpoint got: the frames in the write-ahead log, and how many of them are now
// copied back into the database.
struct SqliteLogProgress {
  int log_frames = 0;
  int copied_frames = 0;
};

class SqliteConnection {
 public:
  // The busy time-out every connection gets, so that concurrent writers wait instead of failing.
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  // Opens (creating when missing) the database file at `path`.
  static Result<SqliteConnection> open(const std::string& path, int busy_timeout_ms = kDefaultBusyTimeoutMs);

  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  // How long a call that meets another connection's lock waits for it before failing busy, looking
  // again every 50-800 us (SQLite's own busy_timeout, which the set-up pragma gives, sleeps up to
  // 100 ms between looks).
  void set_busy_timeout(int busy_timeout_ms);

  // Runs a text of one or more statements without bound values, discarding any rows.
  Result<void> execute(std::string_view sql);

  // A statement from the per-connection cache (prepared on first use).
  Result<SqliteStatement> prepare(std::string_view sql);
  // A statement that is not kept in the cache (finalized when dropped).
  Result<SqliteStatement> prepare_uncached(std::string_view sql);

  // From now on this connection leaves copying its write-ahead log back to someone else: instead of
  // checkpointing after a commit once the log is long (wal_autocheckpoint), it calls
  // `after_commit` with the log's length in frames after every commit. Called on the committing
  // thread inside the commit, so it must not block or use this connection.
  void watch_log(std::function<void(int log_frames)> after_commit);
  // Copies what it can of the write-ahead log back into the database without waiting for readers
  // or writers (a passive checkpoint). A checkpoint already running elsewhere is a busy failure.
  Result<SqliteLogProgress> checkpoint_passive();
  // Flushes to disk what is written of the database file and the write-ahead log, through this
  // connection's own handles (the syncs a checkpoint makes, without copying anything); a file the
  // connection has not opened is left alone.
  Result<void> sync_files();

  // The write-ahead log's length in frames and how many of them are copied back, as the log's index
  // records them, without copying anything; nothing when the index is not mapped or was caught
  // mid-change. Stable only while some connection of this process holds the write lock; otherwise
  // a hint, as a writer may be appending.
  std::optional<SqliteLogProgress> log_index() const;

  // The database file's absolute path; empty for a database in memory or a temporary one.
  std::string file_path() const;

  // True while an explicit transaction is open.
  bool in_transaction() const;
  // True when the last failed call on this connection met a lock that another connection holds
  // (busy or locked): the one failure that waiting can cure.
  bool last_failure_was_busy() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

 private:
  struct Impl;
  explicit SqliteConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The storage error for a failed SQLite call on `db` with result code `rc`: SQLite's message,
// and the kind from the extended code (2067 and 1555 are unique violations).
CoreError sqlite_storage_error(sqlite3* db, int rc);

// The kind of a failure from SQLite's extended result code.
StorageErrorKind sqlite_error_kind(int extended_code);

}  // namespace tarvok

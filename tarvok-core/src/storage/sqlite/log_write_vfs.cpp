#include "storage/sqlite/log_write_vfs.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvok {

namespace {

// The log's layout (SQLite's file format): a 32-byte header, then frames of a 24-byte header and
// one page; bytes 4..7 of a frame header, the database size after a commit, are non-zero only in
// a transaction's commit frame. The shared-memory lock at offset 0 is the log's write lock.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
constexpr int kWriteLockSlot = 0;
// A transaction larger than this is written out in pieces of at most this size: the unix VFS
// passes a write of 128 KiB or more on in pieces, and fails the piece that comes to 0 bytes.
constexpr std::size_t kHeldBytesMax = std::size_t{64} << 10;

sqlite3_vfs* base_vfs = nullptr;

struct LogFile;

// A main database file: the default VFS's, with its write-lock release seen.
struct DbFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  const char* name = nullptr;
  LogFile* log = nullptr;
};

// A write-ahead log: the default VFS's, with the writes of an open transaction held back.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  DbFile* db = nullptr;
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  bool commit_page_next = false;
  sqlite3_int64 appended_end = 0;  // the end of the open write transaction's furthest write
  // A sync inside a write transaction (a header after a restart, a commit synced with padding, whose
  // writes SQLite may split around the sync) leaves the rest of the transaction written as it comes.
  bool direct = false;
};

constexpr std::size_t kRealOffset = (std::max(sizeof(DbFile), sizeof(LogFile)) + 15) / 16 * 16;

// Main database files by the name SQLite opened them with: a log's name leads back to that same
// pointer (sqlite3_filename_database), which pairs each connection's log with its database file.
std::mutex databases_mu;
std::unordered_map<const char*, DbFile*>& databases() {
  static std::unordered_map<const char*, DbFile*> open;
  return open;
}

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<DbFile*>(file)->real;  // `real` sits at the same place in both
}
static_assert(offsetof(DbFile, real) == offsetof(LogFile, real));

int write_held(LogFile& log) {
  if (log.held.empty()) return SQLITE_OK;
  const int rc = log.real->pMethods->xWrite(log.real, log.held.data(), static_cast<int>(log.held.size()), log.held_at);
  // Failed or not, the bytes are the statement's: SQLite rolls the transaction back on an error.
  log.held.clear();
  return rc;
}

// ---- The log's methods ---------------------------------------------------------------------------

int log_close(sqlite3_file* file) {
  auto* log = reinterpret_cast<LogFile*>(file);
  // Bytes still held belong to a transaction that did not commit.
  if (log->db != nullptr) log->db->log = nullptr;
  const int rc = log->real->pMethods->xClose(log->real);
  log->~LogFile();
  return rc;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xRead(log->real, out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto* log = reinterpret_cast<LogFile*>(file);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::size_t>(amount);
  // Only frames appended at the transaction's end wait. A write behind it (a page the transaction
  // rewrites in place, frame checksums rewritten at its commit) can be the last before the commit
  // is published, with no page written after it: it goes out at once, after what is held.
  const bool appends = offset >= log->appended_end;
  log->appended_end = std::max(log->appended_end, offset + amount);
  // Without a database file to see the write lock released, nothing may wait (see vfs_open).
  if (log->db == nullptr || log->direct || !appends || size > kHeldBytesMax) {
    log->commit_page_next = false;
    if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xWrite(log->real, data, amount, offset);
  }
  const bool commit_page = std::exchange(log->commit_page_next, false);
  if (amount == kFrameHeaderBytes && offset >= kLogHeaderBytes)
    log->commit_page_next = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  const bool follows = offset == log->held_at + static_cast<sqlite3_int64>(log->held.size());
  if (!log->held.empty() && (!follows || log->held.size() + size > kHeldBytesMax)) {
    if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  }
  if (log->held.empty()) log->held_at = offset;
  log->held.insert(log->held.end(), bytes, bytes + size);
  if (commit_page) return write_held(*log);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xTruncate(log->real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  log->direct = log->db != nullptr;
  return log->real->pMethods->xSync(log->real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xFileSize(log->real, size);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xFileControl(log->real, op, arg);
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  auto* log = reinterpret_cast<LogFile*>(file);
  if (const int rc = write_held(*log); rc != SQLITE_OK) return rc;
  return log->real->pMethods->xFetch(log->real, offset, amount, out);
}

// ---- Methods passed straight on (the log has its own for data, sizes and syncs) -----------------

int pass_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}
int pass_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}
int pass_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, out);
}
int pass_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}
int pass_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int pass_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmMap(real, page, page_size, extend, out);
}
int pass_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void pass_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  real->pMethods->xShmBarrier(real);
}
int pass_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}
int pass_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnfetch(real, offset, p);
}

int pass_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, out, amount, offset);
}
int pass_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xWrite(real, data, amount, offset);
}
int pass_truncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xTruncate(real, size);
}
int pass_sync(sqlite3_file* file, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSync(real, flags);
}
int pass_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}
int pass_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, arg);
}
int pass_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFetch(real, offset, amount, out);
}

// ---- The database file's methods -----------------------------------------------------------------

int db_close(sqlite3_file* file) {
  auto* db = reinterpret_cast<DbFile*>(file);
  {
    std::lock_guard lock(databases_mu);
    databases().erase(db->name);
  }
  if (db->log != nullptr) db->log->db = nullptr;
  const int rc = db->real->pMethods->xClose(db->real);
  db->~DbFile();
  return rc;
}
// A committed transaction left nothing held; what a rolled-back one left must not reach the file
// once another connection may write where it would have gone.
int db_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  auto* db = reinterpret_cast<DbFile*>(file);
  if ((flags & SQLITE_SHM_UNLOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 && offset <= kWriteLockSlot &&
      kWriteLockSlot < offset + n && db->log != nullptr) {
    db->log->held.clear();
    db->log->commit_page_next = false;
    db->log->direct = false;
    db->log->appended_end = 0;
  }
  return db->real->pMethods->xShmLock(db->real, offset, n, flags);
}

constexpr sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    pass_lock,
    pass_unlock,
    pass_check_reserved_lock,
    log_file_control,
    pass_sector_size,
    pass_device_characteristics,
    pass_shm_map,
    pass_shm_lock,
    pass_shm_barrier,
    pass_shm_unmap,
    log_fetch,
    pass_unfetch,
};

constexpr sqlite3_io_methods kDbMethods = {
    3,
    db_close,
    pass_read,
    pass_write,
    pass_truncate,
    pass_sync,
    pass_file_size,
    pass_lock,
    pass_unlock,
    pass_check_reserved_lock,
    pass_file_control,
    pass_sector_size,
    pass_device_characteristics,
    pass_shm_map,
    db_shm_lock,
    pass_shm_barrier,
    pass_shm_unmap,
    pass_fetch,
    pass_unfetch,
};

// Opens `real` (the default VFS's file inside `file`) and puts `wrapper` in front of it; on failure
// nothing is left open and SQLite sees no methods.
template <class Wrapper>
int open_wrapped(Wrapper* wrapper, const char* name, int flags, int* out_flags, const sqlite3_io_methods* methods) {
  wrapper->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(wrapper) + kRealOffset);
  wrapper->real->pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, wrapper->real, flags, out_flags);
  if (rc != SQLITE_OK || wrapper->real->pMethods == nullptr || wrapper->real->pMethods->iVersion < 3) {
    if (wrapper->real->pMethods != nullptr) wrapper->real->pMethods->xClose(wrapper->real);
    wrapper->~Wrapper();
    reinterpret_cast<sqlite3_file*>(wrapper)->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  reinterpret_cast<sqlite3_file*>(wrapper)->pMethods = methods;
  return SQLITE_OK;
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    auto* db = new (file) DbFile{};
    db->name = name;
    const int rc = open_wrapped(db, name, flags, out_flags, &kDbMethods);
    if (rc == SQLITE_OK) {
      std::lock_guard lock(databases_mu);
      databases()[name] = db;
    }
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    auto* log = new (file) LogFile{};
    const int rc = open_wrapped(log, name, flags, out_flags, &kLogMethods);
    if (rc == SQLITE_OK) {
      std::lock_guard lock(databases_mu);
      // A log whose database file is not ours (it cannot see the write lock released) holds nothing.
      if (auto it = databases().find(sqlite3_filename_database(name)); it != databases().end()) {
        log->db = it->second;
        it->second->log = log;
      }
    }
    return rc;
  }
  return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

}  // namespace

const char* sqlite_log_batching_vfs() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // The wrappers are written for the unix VFS's files (version 3 methods, shared-memory locks).
    if (base == nullptr || std::strcmp(base->zName, "unix") != 0) return nullptr;
    static sqlite3_vfs vfs = *base;
    base_vfs = base;
    vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = "tarvok-log-batching";
    vfs.xOpen = vfs_open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    // A child forked while another thread opened or closed a file gets the map unlocked and whole.
    pthread_atfork([] { databases_mu.lock(); }, [] { databases_mu.unlock(); }, [] { databases_mu.unlock(); });
    return vfs.zName;
  }();
  return name;
}

}  // namespace tarvok

/*
 * Supplies the SQLite side of the connection pool: opening and setting up a connection, wording a
 * failed open, and probing whether a connection still answers.
 */
#include "storage/sqlite/pool.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tarvok {

namespace {

// SQLite's reason names no file, and a process may open several; a missing folder is the commonest
// cause, as the queue creates its database file but never the folder.
std::string open_failure_text(const std::string& path, const std::string& reason) {
  std::string text = fmt::format("{}: {}", reason, path);
  if (path.starts_with("file:")) return text;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // exists() also returns false when the check itself fails, so ec must be clear before the folder
  // is called missing. A bare name such as jobs.db has no parent folder and gets no hint.
  if (!folder.empty() && !std::filesystem::exists(folder, ec) && !ec) {
    text += fmt::format(" (its folder {} does not exist)", folder.string());
  }
  return text;
}

}  // namespace

std::expected<SqliteConnection, SqliteOpenFailure> SqlitePoolTraits::open(const SqlitePoolConfig& config,
                                                                          std::chrono::steady_clock::time_point) {
  auto conn = SqliteConnection::open(config.path);
  // Busy stays false here, so the build retries only failures of the set-up hook that met a lock.
  if (!conn) return std::unexpected(SqliteOpenFailure{std::move(conn).error()});
  if (config.set_up) {
    if (auto set = config.set_up(*conn); !set) {
      return std::unexpected(SqliteOpenFailure{std::move(set).error(), conn->last_failure_was_busy()});
    }
  }
  return std::move(*conn);
}

std::optional<CoreError> SqlitePoolTraits::refusal(const SqlitePoolConfig& config, const SqliteOpenFailure& failure,
                                                   const std::string&) {
  const auto* storage = failure.error.get<core_error::Storage>();
  return core_error::Pool{
      open_failure_text(config.path, storage != nullptr ? storage->message : failure.error.display())};
}

bool SqlitePoolTraits::answers(SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT 1");
  // Only an error from prepare or step counts as no answer; the value read is not looked at.
  return stmt && stmt->step().has_value();
}

// The header declares this instantiation extern, so the pool's member code is emitted here for the
// files that include it.
template class ConnectionPool<SqlitePoolTraits>;

}  // namespace tarvok

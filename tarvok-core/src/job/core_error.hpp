#pragma once
// CoreError: the engine's one error type. Its display text is the user-facing message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "job/step_kind.hpp"
#include "json/json_error.hpp"
#include "util/redis_client_error.hpp"
#include "util/result.hpp"

namespace tarvok {

// What a database failure was, so callers can tell a constraint refusal from a lost connection.
enum class StorageErrorKind : std::uint8_t {
  Other,
  UniqueViolation,
  ForeignKeyViolation,
  RestrictViolation,
  NotNullViolation,
  CheckViolation,
  ConnectionLost,
  DuplicateObject,  // a table, type or schema that another session created first
  Corrupt,          // the database file is not a database or is damaged: no retry can cure it
};

namespace core_error {

struct Storage {
  std::string message;
  StorageErrorKind kind = StorageErrorKind::Other;
};
// `message` is the pool's whole message: "timed out waiting for connection[: last error]", or
// SQLite's own message for a database that cannot open at all.
struct Pool {
  std::string message;
};
struct Redis {
  std::string message;
};
struct Json {
  JsonError error;
};
struct JobNotFound {
  std::string job_id;
};
struct TaskNotRegistered {
  std::string task_name;
};
struct Serialization {
  std::string message;
};
struct Worker {
  std::string message;
};
struct Scheduler {
  std::string message;
};
struct RateLimitExceeded {
  std::string what;
};
struct QueueFull {
  std::string queue;
  std::int64_t pending = 0;
  std::int64_t max_pending = 0;
};
struct JobTimeout {
  std::string job_id;
};
struct Config {
  std::string message;
};
struct DependencyNotFound {
  std::string job_id;
};
struct LockNotAcquired {
  std::string lock_name;
};
struct SettingConflict {
  std::string key;
};
struct ContractTooNew {
  std::uint32_t required = 0;
  std::uint32_t speaks = 0;
};
struct ClaimLost {
  std::string job_id;
};
struct StepDivergence {
  std::string job_id;
  std::int32_t position = 0;
  std::string expected;
  std::string found;
};
// `recorded`, `running`, `was` and `now` are already rendered (see step_key_window and
// step_mismatch_texts below).
struct StepSequenceChanged {
  std::string job_id;
  std::uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;
};
struct StepLimitExceeded {
  std::string step;
  std::string limit;  // "step bytes", "step count" or "total bytes"
  std::uint64_t actual = 0;
  std::uint64_t max = 0;
};
struct StepRejected {
  std::string message;
};
struct StepUnavailable {
  std::string message;
};

}  // namespace core_error

// The variants in their fixed order; the index is the variant number.
using CoreErrorVariant =
    std::variant<core_error::Storage, core_error::Pool, core_error::Redis, core_error::Json, core_error::JobNotFound,
                 core_error::TaskNotRegistered, core_error::Serialization, core_error::Worker, core_error::Scheduler,
                 core_error::RateLimitExceeded, core_error::QueueFull, core_error::JobTimeout, core_error::Config,
                 core_error::DependencyNotFound, core_error::LockNotAcquired, core_error::SettingConflict,
                 core_error::ContractTooNew, core_error::ClaimLost, core_error::StepDivergence,
                 core_error::StepSequenceChanged, core_error::StepLimitExceeded, core_error::StepRejected,
                 core_error::StepUnavailable>;

template <class V>
concept CoreErrorAlternative = std::is_constructible_v<CoreErrorVariant, V>;

struct CoreError {
  CoreErrorVariant value;

  // Implicit from any variant struct, and from a JsonError (as the Json variant), so that TRY
  // passes reader failures on inside functions returning Result<T>.
  template <CoreErrorAlternative V>
  CoreError(V v) : value(std::move(v)) {}                            // NOLINT
  CoreError(JsonError e) : value(core_error::Json{std::move(e)}) {}  // NOLINT
  // A Redis client failure is the Redis variant carrying the client error's display.
  CoreError(const RedisClientError& e) : value(core_error::Redis{e.display()}) {}  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string display() const;

  // True for a Storage error the database reported as a unique, foreign-key, not-null or check
  // constraint violation: retrying the same write cannot cure it.
  bool is_constraint_violation() const;
  // True for a Storage error the database reported as a unique violation: a row with the key is
  // already there (often another process's write that won the race).
  bool is_unique_violation() const;
  // A CREATE ... IF NOT EXISTS that lost a race in the catalogue to another session creating the
  // same object: a unique violation or a duplicate object. Run again, it finds the winner's.
  bool is_creation_race() const;
  // True for a Storage error that says the store can never work again as it is (a SQLite file that
  // is not a database, or a damaged one): waiting for it to answer is pointless.
  bool is_store_beyond_repair() const;
  // True for a failure of the store itself that may pass once it answers again: a lost or refused
  // connection, a pool time-out, a busy or full database, any Redis failure, a store that says it is
  // unavailable (StepUnavailable, as a Redis connection that cannot be had). False for refusals the
  // same write would meet again (constraint violations), for a store beyond repair, and for every
  // error that is not the store's (a job not found, a claim lost).
  bool is_store_unavailable() const;
};

// Shorthands for the most common constructions.
inline CoreError storage_error(std::string message, StorageErrorKind kind = StorageErrorKind::Other) {
  return core_error::Storage{std::move(message), kind};
}
inline CoreError config_error(std::string message) {
  return core_error::Config{std::move(message)};
}
inline CoreError json_error(JsonError e) {
  return core_error::Json{std::move(e)};
}

// A step key as error texts show it: whole when at most 48 characters (code points), else its
// first 48 characters and "…".
std::string shorten_step_key(std::string_view key);

// The window of step keys around `centre` shown in a sequence-changed error: 5 before to 5 after,
// with "…(N earlier), " / ", …(N more)" where steps are left out; "(none)" for an empty list.
std::string step_key_window(const std::vector<std::string>& keys, std::size_t centre);

// The `was` and `now` texts for a mismatch between a recorded and an asked-for step: the two keys
// shortened when they differ, else the whole key with each kind.
struct StepMismatchTexts {
  std::string was;
  std::string now;
};
StepMismatchTexts step_mismatch_texts(std::string_view recorded_key, StepKind recorded_kind,
                                      std::string_view running_key, StepKind running_kind);

}  // namespace tarvok

/*
 * Picks the payload limit and the name from the storage's backend type alone; the lambdas ignore
 * the backend object, so neither answer costs any I/O.
 */
#include "storage/payload_limit.hpp"

#include "storage/storage_dispatch.hpp"

namespace tarvok {

using storage_detail::dispatch;

std::size_t payload_limit(const Storage& storage) {
  return dispatch(
      storage.backend(), [](const SqliteStorage&) { return kSqlPayloadLimit; },
      [](const RedisBackend&) { return kRedisPayloadLimit; }, [](const PostgresStorage&) { return kSqlPayloadLimit; });
}

std::string_view backend_name(const Storage& storage) {
  return dispatch(
      storage.backend(), [](const SqliteStorage&) { return std::string_view("sqlite"); },
      [](const RedisBackend&) { return std::string_view("redis"); },
      [](const PostgresStorage&) { return std::string_view("postgres"); });
}

}  // namespace tarvok

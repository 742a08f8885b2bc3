#pragma once
// How large a job payload or result each backend takes. Callers check before any I/O, so an
// oversized value never reaches a server.
#include <cstddef>
#include <string_view>

#include "storage/storage.hpp"

namespace tarvok {

// 64 MiB on the SQL backends, the most one frame of the executor link carries; 8 MiB on Redis,
// where a document's byte list is about 3.6 times its payload and a larger one holds the server up
// for every client while it is stored.
inline constexpr std::size_t kSqlPayloadLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kRedisPayloadLimit = 8 * 1024 * 1024;

// kSqlPayloadLimit on SQLite and PostgreSQL, kRedisPayloadLimit on Redis.
std::size_t payload_limit(const Storage& storage);
// "sqlite", "postgres" or "redis".
std::string_view backend_name(const Storage& storage);

}  // namespace tarvok

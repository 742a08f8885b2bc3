#pragma once
// The two SQL dialects the storage backends speak.
#include <cstdint>

namespace tarvok {

enum class SqlDialect : std::uint8_t {
  Sqlite = 0,
  Postgres = 1,
};

}  // namespace tarvok

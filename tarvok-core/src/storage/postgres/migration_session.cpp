/*
 * Runs the given query without parameters and leaves decoding its rows to the shared reader.
 */
#include "storage/postgres/migration_session.hpp"

#include "storage/sql_common/row_readers.hpp"

namespace tarvok {

Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query) {
  PgResult result = TRY(connection.query(query));
  return read_version_rows_pg(result);
}

}  // namespace tarvok

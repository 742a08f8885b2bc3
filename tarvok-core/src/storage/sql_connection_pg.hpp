#pragma once
// The PostgreSQL form of the SQL seam's connection, for the facade's PostgreSQL arm (and for tests
// that reach a schema directly): wraps a connection whose search path already names the queue's
// schema.
#include <memory>

#include "storage/postgres/connection.hpp"
#include "storage/sql_connection.hpp"

namespace tarvok {

// `lease` owns whatever keeps `connection` checked out (a pool's guard, or the connection itself)
// and is dropped with the SqlConnection, which gives the connection back.
SqlConnection sql_connection_over_pg(std::shared_ptr<void> lease, PgConnection& connection);

}  // namespace tarvok

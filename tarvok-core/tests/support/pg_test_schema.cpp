/*
 * Each test schema is created over an admin connection that its PgTestSchema keeps and later uses
 * to drop it. Tests work on separate connections whose search path points at the schema, so
 * unqualified table names resolve there. The fixture holds one schema and one such connection for
 * the length of a test.
 */
#include "support/pg_test_schema.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "storage/sql_common/migration.hpp"
#include "util/random.hpp"

namespace tarvok::testing {

std::string pg_test_url() {
  const char* url = std::getenv("TARVOK_TEST_PG_URL");
  // A variable that is set but empty counts as unset.
  return url != nullptr && *url != '\0' ? url : "postgresql://postgres@127.0.0.1:5432/postgres";
}

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string pg_unreachable_message(const CoreError& error) {
  return "PostgreSQL is not reachable at " + pg_test_url() + " (start it with scripts/services.sh): " + error.display();
}

Result<PgTestSchema> PgTestSchema::create() {
  PgConnection admin = TRY(PgConnection::connect(pg_test_url()));
  // A random 64-bit suffix, padded to 16 hex digits, keeps test runs sharing a server apart.
  std::string name = fmt::format("tarvok_test_{:016x}", os_random_u64());
  TRY(admin.execute(fmt::format("CREATE SCHEMA {}", quote_identifier(name))));
  return PgTestSchema(std::move(name), std::move(admin));
}

PgTestSchema::PgTestSchema(std::string name, PgConnection admin) : name_(std::move(name)), admin_(std::move(admin)) {}

PgTestSchema::PgTestSchema(PgTestSchema&& other) noexcept
    : name_(std::move(other.name_)), admin_(std::move(other.admin_)) {
  // A moved-from optional still counts as holding a value, so without this reset the source's
  // destructor would try to drop the schema now owned by the new object.
  other.admin_.reset();
}

PgTestSchema::~PgTestSchema() {
  if (!admin_) return;
  auto dropped = admin_->execute(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", quote_identifier(name_)));
  if (!dropped) ADD_FAILURE() << "could not drop test schema " << name_ << ": " << dropped.error().display();
}

Result<PgConnection> PgTestSchema::connect() const {
  PgConnection conn = TRY(PgConnection::connect(pg_test_url()));
  TRY(conn.execute(fmt::format("SET search_path TO {}", quote_identifier(name_))));
  return conn;
}

void PgSchemaTest::SetUp() {
  // On failure the macro returns from SetUp, so the lines below run only with a schema.
  TARVOK_PG_TEST_SCHEMA(created);
  schema_.emplace(std::move(created));
  auto conn = schema_->connect();
  ASSERT_TRUE(conn) << conn.error().display();
  db_.emplace(std::move(*conn));
}

void PgSchemaTest::TearDown() {
  // The test's connection closes first: a transaction left open on it could hold locks that DROP
  // SCHEMA would wait for.
  db_.reset();
  schema_.reset();
}

}  // namespace tarvok::testing

#pragma once
// PostgreSQL for tests: each test gets a fresh schema on the server of TARVOK_TEST_PG_URL (default
// the local server), reached through the search path as the engine reaches its own schema, and
// dropped with everything in it afterwards. An unreachable server fails the test under CI=true and
// skips it otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/postgres/connection.hpp"

namespace tarvok::testing {

// The server's URL for tests.
std::string pg_test_url();

// True under CI=true, where an unreachable server fails a test instead of skipping it.
bool running_under_ci();
// Why a test cannot reach the server, for its failure or skip message.
std::string pg_unreachable_message(const CoreError& error);

// In a test body or SetUp: `var` names a fresh PgTestSchema, or the test fails (under CI=true) or is
// skipped with the reason.
#define TARVOK_PG_TEST_SCHEMA(var)                                                    \
  auto var##_created = ::tarvok::testing::PgTestSchema::create();                     \
  if (!var##_created) {                                                               \
    if (::tarvok::testing::running_under_ci()) {                                      \
      FAIL() << ::tarvok::testing::pg_unreachable_message(var##_created.error());     \
    }                                                                                 \
    GTEST_SKIP() << ::tarvok::testing::pg_unreachable_message(var##_created.error()); \
  }                                                                                   \
  ::tarvok::testing::PgTestSchema& var = *var##_created

// A schema of its own, created on construction and dropped on destruction.
class PgTestSchema {
 public:
  // The schema, or the reason the server could not be used.
  static Result<PgTestSchema> create();

  PgTestSchema(PgTestSchema&&) noexcept;
  PgTestSchema& operator=(PgTestSchema&&) = delete;
  ~PgTestSchema();

  const std::string& name() const { return name_; }
  // A new connection whose search path names the schema.
  Result<PgConnection> connect() const;

 private:
  PgTestSchema(std::string name, PgConnection admin);
  std::string name_;
  std::optional<PgConnection> admin_;  // the connection that created the schema and drops it
};

// Base fixture: `schema()` and `db()` (a connection on the schema) are ready in every test body.
class PgSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  PgTestSchema& schema() { return *schema_; }
  PgConnection& db() { return *db_; }

 private:
  std::optional<PgTestSchema> schema_;
  std::optional<PgConnection> db_;
};

}  // namespace tarvok::testing

// The bounds of PostgreSQL connections: the connect bound as libpq's own parser reads it from the
// connection string, and on a real server the statement bound each session gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "storage/postgres/connection.hpp"
#include "support/pg_test_schema.hpp"

namespace tarvok {
namespace {

using std::chrono::milliseconds;

// Sets (or with nullopt unsets) one environment variable for a scope, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (was_) {
      setenv(name_, was_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

TEST(PgConnectSettings, ReadsTheConnectBoundFromTheStringsOwnParameters) {
  struct Case {
    std::string conninfo;
    std::optional<std::string> env_connect_timeout;
    milliseconds connect;
  };
  const Case cases[] = {
      {"postgresql://u@h/db", std::nullopt, milliseconds(10000)},
      // A database, user or password that reads "connect_timeout" is no setting of it.
      {"postgresql://connect_timeout:connect_timeout@h/connect_timeout", std::nullopt, milliseconds(10000)},
      {"host=h dbname=connect_timeout", std::nullopt, milliseconds(10000)},
      {"host=h application_name='connect_timeout=1'", std::nullopt, milliseconds(10000)},
      {"postgresql://u@h/db?connect_timeout=3", std::nullopt, milliseconds(3000)},
      {"host=h connect_timeout=1", std::nullopt, milliseconds(1000)},
      // 0 is libpq's "wait for ever": the socket waits keep the default bound.
      {"host=h connect_timeout=0", std::nullopt, milliseconds(10000)},
      {"postgresql://u@h/db", "0", milliseconds(10000)},
      {"postgresql://u@h/db", "4", milliseconds(4000)},
      {"postgresql://u@h/db?connect_timeout=2", "4", milliseconds(2000)},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PGCONNECT_TIMEOUT", c.env_connect_timeout);
    auto settings = pg_connect_settings(c.conninfo);
    ASSERT_TRUE(settings) << c.conninfo << ": " << settings.error().display();
    EXPECT_EQ(settings->connect_timeout, c.connect) << c.conninfo;
  }
}

TEST(PgConnectSettings, AStringLibpqCannotReadIsAConfigErrorWithoutItsPassword) {
  const std::string cases[] = {
      "postgresql://u:hunter2@h/db?no_such_parameter=1",
      "host=h password=hunter2 no_such_keyword=1",
      "postgresql://u:hunter2@h/db?connect_timeout=x%zz",
  };
  for (const std::string& conninfo : cases) {
    auto settings = pg_connect_settings(conninfo);
    ASSERT_FALSE(settings) << conninfo;
    const std::string display = settings.error().display();
    EXPECT_TRUE(display.starts_with("config error: invalid PostgreSQL connection string: ")) << display;
    EXPECT_EQ(display.find("hunter2"), std::string::npos) << display;
  }
}

TEST(PgConnectionBounds, EachSessionKeepsItsOwnStatementBoundOrGetsThirtySeconds) {
  TARVOK_PG_TEST_SCHEMA(schema);  // skips, or fails under CI, without a server
  (void)schema;
  struct Case {
    std::optional<std::string> options;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "30s"},
      {"-c statement_timeout=1500", "1500ms"},
      {"-c statement_timeout=0", "0"},  // switched off on purpose: left off
  };
  for (const Case& c : cases) {
    auto settings = pg_connect_settings(testing::pg_test_url());
    ASSERT_TRUE(settings) << settings.error().display();
    if (c.options) settings->params.emplace_back("options", *c.options);
    auto conn = PgConnection::connect(*settings);
    ASSERT_TRUE(conn) << conn.error().error.display();
    auto shown = conn->query("SHOW statement_timeout");
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->value(0, 0), c.shown) << c.options.value_or("no options");
  }
}

TEST(PgConnectionBounds, ALiveServerCancelsAStatementAtItsBoundAndTheConnectionStaysUsable) {
  TARVOK_PG_TEST_SCHEMA(schema);
  (void)schema;
  auto settings = pg_connect_settings(testing::pg_test_url());
  ASSERT_TRUE(settings) << settings.error().display();
  settings->params.emplace_back("options", "-c statement_timeout=200");
  auto conn = PgConnection::connect(*settings);
  ASSERT_TRUE(conn) << conn.error().error.display();
  auto slept = conn->execute("SELECT pg_sleep(5)");
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().display(), "storage error: canceling statement due to statement timeout");
  EXPECT_TRUE(conn->is_ok());
  EXPECT_TRUE(conn->execute("SELECT 1")) << "the cancelled statement left the connection usable";
}

TEST(PgConnectionBounds, ASessionWithoutAStatementBoundStillWaitsNoLongerThanTheDefault) {
  TARVOK_PG_TEST_SCHEMA(schema);
  (void)schema;
  std::string url = testing::pg_test_url();
  url += url.find('?') == std::string::npos ? "?connect_timeout=1" : "&connect_timeout=1";
  auto settings = pg_connect_settings(url);
  ASSERT_TRUE(settings) << settings.error().display();
  settings->params.emplace_back("options", "-c statement_timeout=0");
  auto conn = PgConnection::connect(*settings);
  ASSERT_TRUE(conn) << conn.error().error.display();
  // The server would run this on past the default bound: without the bound the sleep would end and
  // the call succeed; with it the call gives up at 30 s + 1 s, saying so.
  auto slept = conn->execute("SELECT pg_sleep(36)");
  ASSERT_FALSE(slept);
  EXPECT_NE(
      slept.error().display().find(
          "did not answer within 31000 ms (statement_timeout 0, so the default 30000 ms + connect_timeout 1000 ms)"),
      std::string::npos)
      << slept.error().display();
  EXPECT_FALSE(conn->is_ok());
}

}  // namespace
}  // namespace tarvok

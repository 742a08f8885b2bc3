#pragma once
// Base fixture: `conn()` is a connection to a fresh database file in a temporary folder.
#include <gtest/gtest.h>

#include <optional>

#include "storage/sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {

class SqliteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteConnection::open(dir_.file("test.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    conn_.emplace(std::move(*opened));
  }
  SqliteConnection& conn() { return *conn_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<SqliteConnection> conn_;
};

}  // namespace tarvok::testing

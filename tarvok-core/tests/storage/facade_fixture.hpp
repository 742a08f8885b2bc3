#pragma once
// A Storage handle over a migrated SQLite file per test.
#include <optional>
#include <string>

#include "storage/sqlite/store_fixture.hpp"
#include "storage/storage.hpp"

namespace tarvok::testing {

// A request for queue "q" in `namespace_name`.
inline EnqueueRequest request_in(std::optional<std::string> namespace_name, std::string queue = "q") {
  EnqueueRequest r = request(std::move(queue));
  r.namespace_ = std::move(namespace_name);
  return r;
}

class FacadeTest : public SqliteStoreTest {
 protected:
  void SetUp() override {
    SqliteStoreTest::SetUp();
    handle_.emplace(storage());
  }

  const Storage& handle() const { return *handle_; }
  void set_setting(const std::string& key, const std::string& value) { ok(handle_->set_setting(key, value)); }
  static EnqueueRequest in(std::optional<std::string> namespace_name, std::string queue = "q") {
    return request_in(std::move(namespace_name), std::move(queue));
  }

 private:
  std::optional<Storage> handle_;
};

}  // namespace tarvok::testing

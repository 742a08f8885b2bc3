/*
 * Checks that the retention a worker publishes is stored as one exact JSON setting per namespace,
 * on SQLite, Postgres and Redis. The namespace argument, not the name inside the config, picks the
 * key, and a later publish under the same key replaces the earlier document.
 */
#include <gtest/gtest.h>

#include "storage/retention_publish.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// The effective retention each worker publishes as a setting, on every backend.
class RetentionPublish : public BackendStoreTest {
 protected:
  const Storage& handle() const { return store(); }
};

TEST_P(RetentionPublish, StoresTheDocumentUnderTheNamespaceKeyAndReplacesIt) {
  // The windows are positional, in the order of the JSON fields. Three of them share a value, so
  // swapping those among themselves would go unnoticed here.
  RetentionConfig config{true, true, "default", 1234,
                         EffectiveRetention{604800000, 2592000000, 259200000, 604800000, 604800000}};
  ok(publish_effective_retention(handle(), std::nullopt, config));
  EXPECT_EQ(ok(handle().get_setting("retention:effective:default")),
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1234,"windows":)"
            R"({"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,"task_logs_ttl_ms":259200000,)"
            R"("task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})");

  // Windows left unset are written as null, not left out of the document.
  RetentionConfig off{false, false, "acme", 1, EffectiveRetention{}};
  ok(publish_effective_retention(handle(), "acme", off));
  // Only the time differs, so reading back 2 shows that the second publish won.
  off.reported_at = 2;
  ok(publish_effective_retention(handle(), "acme", off));
  EXPECT_EQ(ok(handle().get_setting("retention:effective:ns:4:acme")),
            R"({"enabled":false,"defaulted":false,"namespace":"acme","reported_at":2,"windows":)"
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  // A namespace named "default" publishes beside the jobs without a namespace, not over them.
  RetentionConfig named_default{false, false, "default", 3, EffectiveRetention{}};
  ok(publish_effective_retention(handle(), "default", named_default));
  EXPECT_TRUE(ok(handle().get_setting("retention:effective:default"))->contains(R"("reported_at":1234)"));
  std::size_t published = 0;
  for (const auto& setting : ok(handle().list_settings()))
    published += setting.first.starts_with("retention:effective:");
  // The three are no namespace, acme, and the namespace named default; acme's two publishes share
  // one key.
  EXPECT_EQ(published, 3u);
}

TARVOK_STORAGE_BACKENDS(RetentionPublish, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

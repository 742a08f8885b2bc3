#include "support/backend_store.hpp"

#include <fmt/format.h>

#include <variant>

namespace tarvok::testing {

std::string backend_name(TestBackend backend) {
  switch (backend) {
    case TestBackend::Sqlite:
      return "sqlite";
    case TestBackend::Postgres:
      return "postgres";
    case TestBackend::Redis:
      return "redis";
  }
  return "unknown";
}

std::string backend_param_name(const ::testing::TestParamInfo<TestBackend>& info) {
  return backend_name(info.param);
}

namespace {

// A server that cannot be reached fails the test under CI and skips it elsewhere.
void unreachable(const std::string& why) {
  if (running_under_ci()) {
    ADD_FAILURE() << why;
  } else {
    GTEST_SKIP() << why;
  }
}

std::string text_of(const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void BackendStoreTest::SetUp() {
  switch (backend()) {
    case TestBackend::Sqlite: {
      auto opened = Storage::open_sqlite(sqlite_path(), 8, true);
      ASSERT_TRUE(opened) << opened.error().display();
      store_.emplace(std::move(*opened));
      return;
    }
    case TestBackend::Postgres: {
      auto schema = PgTestSchema::create();
      if (!schema) return unreachable(pg_unreachable_message(schema.error()));
      schema_.emplace(std::move(*schema));
      auto opened = Storage::open_postgres(pg_test_url(), 4, schema_->name(), true);
      ASSERT_TRUE(opened) << opened.error().display();
      store_.emplace(std::move(*opened));
      return;
    }
    case TestBackend::Redis: {
      auto keys = RedisTestKeys::open();
      if (!keys) return unreachable(redis_unreachable_message(keys.error()));
      keys_.emplace(std::move(*keys));
      auto opened = Storage::open_redis(redis_test_url(), keys_->prefix());
      ASSERT_TRUE(opened) << opened.error().display();
      store_.emplace(std::move(*opened));
      return;
    }
  }
}

void BackendStoreTest::TearDown() {
  // The handle goes before the schema or prefix it works in is dropped.
  store_.reset();
}

Storage BackendStoreTest::reopen() const {
  Result<Storage> opened = std::unexpected(storage_error("no backend"));
  switch (backend()) {
    case TestBackend::Sqlite:
      opened = Storage::open_sqlite(sqlite_path(), 8, false);
      break;
    case TestBackend::Postgres:
      opened = Storage::open_postgres(pg_test_url(), 4, schema_->name(), false);
      break;
    case TestBackend::Redis:
      opened = Storage::open_redis(redis_test_url(), keys_->prefix());
      break;
  }
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : *store_;
}

void BackendStoreTest::exec(std::string_view sql) {
  ASSERT_TRUE(is_sql()) << "direct SQL on the redis backend: " << sql;
  auto conn = store_->checkout_sql_connection();
  ASSERT_TRUE(conn) << conn.error().display();
  auto done = conn->execute(sql::Rendered{std::string(sql), {}, false});
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

std::vector<std::string> BackendStoreTest::strings(std::string_view sql) {
  if (!is_sql()) {
    ADD_FAILURE() << "direct SQL on the redis backend: " << sql;
    return {};
  }
  auto conn = store_->checkout_sql_connection();
  if (!conn) {
    ADD_FAILURE() << conn.error().display();
    return {};
  }
  auto rows = conn->query(sql::Rendered{std::string(sql), {}, false});
  EXPECT_TRUE(rows) << rows.error().display() << "\n" << sql;
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : rows->rows) out.push_back(row.empty() ? std::string() : text_of(row[0]));
  return out;
}

std::int64_t BackendStoreTest::count(std::string_view sql) {
  auto rows = strings(sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

void BackendStoreTest::set(std::string_view assignments, const std::string& id) {
  exec("UPDATE jobs SET " + std::string(assignments) + " WHERE id = '" + id + "'");
}

void BackendStoreTest::refuse_writes(std::string_view table, std::string_view event, std::string_view when) {
  const std::string name = "refuse_" + std::string(table);
  if (backend() == TestBackend::Sqlite) {
    exec("CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " + std::string(table) +
         (when.empty() ? "" : " WHEN " + std::string(when)) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return;
  }
  exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " +
       (when.empty() ? std::string("TRUE") : std::string(when)) +
       " THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  exec("CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " + std::string(table) +
       " FOR EACH ROW EXECUTE FUNCTION " + name + "()");
}

std::string BackendStoreTest::enqueue(EnqueueRequest r) {
  auto job = store_->enqueue(std::move(r));
  EXPECT_TRUE(job) << job.error().display();
  return job ? job->id : std::string();
}

void BackendStoreTest::run_attempt(const std::string& job_id, std::int32_t attempt, const std::string& owner,
                                   std::optional<std::int64_t> epoch) {
  const std::string epoch_text = epoch ? std::to_string(*epoch) : std::string();
  if (is_sql()) {
    set(fmt::format("status = 1, retry_count = {}, started_at = 1", attempt), job_id);
    exec("DELETE FROM execution_claims WHERE job_id = '" + job_id + "'");
    exec(fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('{}', '{}', 1, {})",
                     job_id, owner, epoch ? epoch_text : "NULL"));
    return;
  }
  auto stored = store().get_job(job_id, std::nullopt);
  if (!stored || !*stored) {
    ADD_FAILURE() << "no job " << job_id << " to run";
    return;
  }
  Job job = **stored;
  redis({"SREM", redis_keys()->key(fmt::format("jobs:status:{}", job_status_code(job.status))), job_id});
  job.status = JobStatus::Running;
  job.retry_count = attempt;
  job.started_at = 1;
  redis({"SET", redis_keys()->key("job:" + job_id), encode_job_json(job)});
  redis({"SADD", redis_keys()->key("jobs:status:1"), job_id});
  redis({"SET", redis_keys()->key("exec_claim:" + job_id), owner + ":1" + (epoch ? "." + epoch_text : "")});
}

bool BackendStoreTest::has_claim(const std::string& job_id) {
  if (is_sql()) return count("SELECT count(*) FROM execution_claims WHERE job_id = '" + job_id + "'") > 0;
  return redis({"EXISTS", redis_keys()->key("exec_claim:" + job_id)}).as_integer() == 1;
}

RedisReply BackendStoreTest::redis(std::initializer_list<std::string_view> words) {
  if (!keys_) {
    ADD_FAILURE() << "a Redis command on a " << backend_name(backend()) << " store";
    return {};
  }
  RedisConnection conn = keys_->connection();
  auto reply = conn.run_command(RedisCommand(words));
  if (!reply) {
    ADD_FAILURE() << reply.error().display();
    return {};
  }
  return *reply;
}

}  // namespace tarvok::testing

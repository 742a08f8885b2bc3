/*
 * Sets up one store per test on the backend the test is instantiated for, then lets a suite read
 * and edit its records without going through the engine's operations. SetUp fills the schema or
 * key prefix first and the store after it, because the store is opened inside them and the helpers
 * take names and keys from them. SQL helpers end in exec or strings, which borrow a pooled
 * connection from the store; Redis helpers end in redis(), which uses the connection of the test's
 * keys. A helper that has to return a value records the failure and hands back an empty one, so
 * the calling test keeps running.
 */
#include "support/backend_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "support/backend_expectations.hpp"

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
  // Reached only by a value outside the enumerators; a new backend needs its own case above.
  return "unknown";
}

std::string backend_param_name(const ::testing::TestParamInfo<TestBackend>& info) {
  return backend_name(info.param);
}

namespace {

// A server that cannot be reached fails the test under CI and skips it elsewhere.
void unreachable(const std::string& why) {
  // Either branch leaves only this function, so SetUp returns right after calling it.
  if (running_under_ci()) {
    ADD_FAILURE() << why;
  } else {
    GTEST_SKIP() << why;
  }
}

// Renders one cell as text for comparison. A double gets six decimals, so 0.5 reads "0.500000",
// and bytes are copied unchanged. A stored text "NULL" cannot be told from a real NULL.
std::string text_of(const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

BackendExpectations BackendStoreTest::expected() const {
  return expectations(backend());
}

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
      // The schema moves into the fixture before the store opens, since reopen() and
      // pg_schema_name() ask for its name later in the test.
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

// Also runs after a SetUp that failed or skipped, where resetting the empty store does nothing.
void BackendStoreTest::TearDown() {
  // The handle goes before the schema or prefix it works in is dropped.
  store_.reset();
}

Storage BackendStoreTest::reopen() const {
  // Starts as an error, which stays in place if no case below matches.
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
  // EXPECT does not leave the function, so after a failed open the caller gets a copy of the
  // fixture's own handle, in a test already marked as failed.
  return opened ? std::move(*opened) : *store_;
}

// A failed ASSERT returns from exec alone: the test goes on with its next statement unless it
// checks for the failure.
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
  // The failure is already recorded, and a failed result has no rows to read.
  if (!rows) return out;
  // Rows keep the order the query gives them, so a test comparing lists needs an ORDER BY or its
  // own sort.
  for (const auto& row : rows->rows) out.push_back(row.empty() ? std::string() : text_of(row[0]));
  return out;
}

std::int64_t BackendStoreTest::count(std::string_view sql) {
  auto rows = strings(sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  // -1 is an answer no count(*) gives, so it stands apart from a real zero. The cell must start
  // with a number: std::stoll throws on "NULL", which an aggregate such as max() yields over no
  // rows.
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

// Touches the live table only. An id without a row there changes nothing and reports nothing.
void BackendStoreTest::set(std::string_view assignments, const std::string& id) {
  exec("UPDATE jobs SET " + std::string(assignments) + " WHERE id = '" + id + "'");
}

void BackendStoreTest::refuse_writes(std::string_view table, std::string_view event, std::string_view when) {
  // The name comes from the table alone ("refuse_jobs" for jobs), so a table can be refused once
  // per store: a second call fails on the name already taken.
  const std::string name = "refuse_" + std::string(table);
  if (backend() == TestBackend::Sqlite) {
    // ABORT undoes what the refused statement had changed. Without a condition the WHEN clause is
    // left out and the trigger fires for each row.
    exec("CREATE TRIGGER " + name + " BEFORE " + std::string(event) + " ON " + std::string(table) +
         (when.empty() ? "" : " WHEN " + std::string(when)) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return;
  }
  // PostgreSQL keeps the trigger body in a function, which must exist before the trigger names it.
  // RETURN NEW lets the other rows through; a BEFORE trigger that returned NULL would silently
  // skip them.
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

std::optional<std::string> BackendStoreTest::claim_of(const std::string& job_id) {
  if (is_sql()) {
    // Joining '.' to a NULL epoch gives NULL, which COALESCE turns into nothing: owner w1 reads
    // "w1.3" with epoch 3 and "w1" without one.
    auto rows =
        strings("SELECT worker_id || COALESCE('.' || CAST(epoch AS TEXT), '') FROM execution_claims WHERE job_id = '" +
                job_id + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
  // owner ':' claimed_at ['.' epoch]
  RedisReply value = redis({"GET", redis_keys()->key("exec_claim:" + job_id)});
  if (value.as_text() == nullptr) return std::nullopt;
  const std::string text = *value.as_text();
  // The last colon ends the owner, so an owner may hold colons and dots itself. In "host:7:1.3"
  // the colon is at 6 and the dot after it at 8, which gives "host:7.3".
  const auto colon = text.rfind(':');
  const auto dot = text.find('.', colon);
  return text.substr(0, colon) + (dot == std::string::npos ? std::string() : text.substr(dot));
}

void BackendStoreTest::put_claim(const std::string& job_id, const std::string& owner, std::optional<std::int64_t> epoch,
                                 std::int64_t claimed_at, std::optional<std::int64_t> settle_deadline) {
  if (is_sql()) {
    // Deleting first makes the insert a replacement in SQL that both backends accept.
    exec("DELETE FROM execution_claims WHERE job_id = '" + job_id + "'");
    exec(
        fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) "
                    "VALUES ('{}', '{}', {}, {}, {})",
                    job_id, owner, claimed_at, epoch ? std::to_string(*epoch) : "NULL",
                    settle_deadline ? std::to_string(*settle_deadline) : "NULL"));
    return;
  }
  // Owner w1 claimed at 1 with epoch 3 is stored as "w1:1.3", the form claim_of takes apart.
  std::string value = fmt::format("{}:{}", owner, claimed_at);
  if (epoch) value += fmt::format(".{}", *epoch);
  redis({"SET", redis_keys()->key("exec_claim:" + job_id), value});
  // claimed_ids walks this index, so a claim missing from it would not be listed. Writing an id
  // again only moves its score.
  redis({"ZADD", redis_keys()->key("exec_claims:by_time"), std::to_string(claimed_at), job_id});
  if (settle_deadline) {
    redis({"SET", redis_keys()->key("claim_settle:" + job_id), std::to_string(*settle_deadline)});
  } else {
    // The deadline has a key of its own, so one left by an earlier claim would otherwise pass for
    // this claim's.
    redis({"DEL", redis_keys()->key("claim_settle:" + job_id)});
  }
}

std::optional<std::int64_t> BackendStoreTest::settle_deadline_of(const std::string& job_id) {
  if (is_sql()) {
    auto rows = strings("SELECT settle_deadline_ms FROM execution_claims WHERE job_id = '" + job_id + "'");
    // No claim and a claim without a deadline both answer none; the "NULL" text must be caught
    // before std::stoll sees it.
    if (rows.empty() || rows[0] == "NULL") return std::nullopt;
    return std::stoll(rows[0]);
  }
  const RedisReply value = redis({"GET", redis_keys()->key("claim_settle:" + job_id)});
  if (value.as_text() == nullptr) return std::nullopt;
  return std::stoll(value.text);
}

std::vector<std::string> BackendStoreTest::claimed_ids() {
  if (is_sql()) return strings("SELECT job_id FROM execution_claims ORDER BY job_id");
  std::vector<std::string> ids;
  for (const RedisReply& member : redis({"ZRANGE", redis_keys()->key("exec_claims:by_time"), "0", "-1"}).elements) {
    // The index can still name a job whose claim key is gone, so an entry counts only while that
    // key exists.
    if (redis({"EXISTS", redis_keys()->key("exec_claim:" + member.text)}).as_integer() == 1) {
      ids.push_back(member.text);
    }
  }
  // ZRANGE answers in order of claim time, while callers expect the ids sorted.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void BackendStoreTest::forget_job(const std::string& job_id) {
  if (is_sql()) {
    exec("DELETE FROM jobs WHERE id = '" + job_id + "'");
    exec("DELETE FROM archived_jobs WHERE id = '" + job_id + "'");
    return;
  }
  redis({"DEL", redis_keys()->key("job:" + job_id), redis_keys()->key("archived:" + job_id)});
  // The job's status is not read first, so its id is taken out of each status set, codes 0 to 5;
  // removing an absent id does nothing.
  for (int status = 0; status <= 5; ++status) {
    redis({"SREM", redis_keys()->key(fmt::format("jobs:status:{}", status)), job_id});
    redis({"SREM", redis_keys()->key(fmt::format("archived:status:{}", status)), job_id});
  }
  redis({"ZREM", redis_keys()->key("archived:all"), job_id});
}

// On SQL only updates of the queue's jobs are refused, and inserts still pass. On Redis the SET
// discards the pending entries, and later sorted-set writes to that key fail as well, so put the
// jobs in place before breaking the queue.
void BackendStoreTest::break_queue(const std::string& queue) {
  if (is_sql()) return refuse_writes("jobs", "UPDATE", "NEW.queue = '" + queue + "'");
  // The queue's pending index turns into a plain value: every read of it fails as WRONGTYPE.
  redis({"SET", redis_keys()->key("queue:" + queue + ":pending"), "broken"});
}

// The live place is looked at first, so a job stored in both places answers "live".
std::string BackendStoreTest::job_place(const std::string& job_id) {
  if (is_sql()) {
    if (count("SELECT count(*) FROM jobs WHERE id = '" + job_id + "'") > 0) return "live";
    if (count("SELECT count(*) FROM archived_jobs WHERE id = '" + job_id + "'") > 0) return "archived";
    return "gone";
  }
  if (redis({"EXISTS", redis_keys()->key("job:" + job_id)}).as_integer() == 1) return "live";
  if (redis({"EXISTS", redis_keys()->key("archived:" + job_id)}).as_integer() == 1) return "archived";
  return "gone";
}

std::vector<std::string> BackendStoreTest::job_ids(bool archived, std::optional<JobStatus> status) {
  std::vector<std::string> ids;
  if (is_sql()) {
    ids = strings(std::string("SELECT id FROM ") + (archived ? "archived_jobs" : "jobs") +
                  (status ? fmt::format(" WHERE status = {}", job_status_code(*status)) : std::string()));
  } else {
    // Every job's id is in the status set of its place.
    for (int code = 0; code <= 5; ++code) {
      // A given status narrows the loop to one set: archived jobs of code 2 are read from
      // "archived:status:2" alone.
      if (status && job_status_code(*status) != code) continue;
      RedisReply members =
          redis({"SMEMBERS", redis_keys()->key(fmt::format("{}:status:{}", archived ? "archived" : "jobs", code))});
      for (const RedisReply& member : members.elements) ids.push_back(member.text);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Adds no prefix, so callers build full keys with redis_keys()->key(). The words are views, often
// of temporaries in the calling expression, and must not be kept beyond the call.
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

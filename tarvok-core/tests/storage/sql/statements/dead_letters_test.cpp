// The dead-letter statements: the derivation of a job's dead-letter row, golden texts and binds in
// both dialects, then the INSERT, the listings, the automatic-retry selection, the quota trim, the
// retention boundaries and the filtered deletes on real databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "storage/sql/statements/archive_db.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/statement_golden.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// Columns that the multi-row reads select, in text order. Compared with the single-entry lookup
// below, this list leaves out payload, job_metadata and enqueued_by, so a listing carries no job
// payloads. The golden texts embed it, so its order has to match the generated SELECT exactly.
const std::string kListing =
    lite::cols("dead_letter", {"id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at",
                               "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms",
                               "namespace", "dlq_retry_count", "origin_job_id", "shed"});
// Columns of the lookup by id. INSERT can write 22 columns and this list names 20 of them: topic
// and subscription_name are missing, because those two are read back only by the counts grouped by
// subscription. The DeadLetterRow initializer in InsertedRowReadsBack follows this same order.
const std::string kNoTopic = lite::cols(
    "dead_letter",
    {"id",        "original_job_id", "queue",         "task_name", "payload",      "error",      "retry_count",
     "failed_at", "metadata",        "notes",         "priority",  "max_retries",  "timeout_ms", "result_ttl_ms",
     "namespace", "dlq_retry_count", "origin_job_id", "shed",      "job_metadata", "enqueued_by"});

// Feeds good and malformed JSON through dead_letter_insert_for_job. Unreadable values never fail
// the derivation: the retry count falls back to 0, the origin id to the job's own id, and the
// topic to none. The count 4294967297 is 2^32 + 1, so a plain cut to 32 bits would give 1; the
// expected 0 shows that the range is checked. Likewise 2.5 gives 0 and not 2.
TEST(DeadLetterRow, DerivedFieldsOfAJob) {
  struct Derived {
    const char* name;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::int32_t dlq_retry_count;
    std::string origin_job_id;
    // Expected topic of the row's origin, or nothing when the row has no origin. An origin exists
    // only when the notes hold both topic and subscription as strings; a topic alone is not
    // enough.
    std::optional<std::string> topic;
  };
  const Derived cases[] = {
      {"no metadata, no notes", std::nullopt, std::nullopt, 0, "j1", std::nullopt},
      {"metadata that is not JSON", "not json", "{", 0, "j1", std::nullopt},
      {"a non-object", "[1]", "\"x\"", 0, "j1", std::nullopt},
      {"retry count as a number", R"({"__dlq_retry_count":2})", std::nullopt, 2, "j1", std::nullopt},
      {"retry count as a digit string", R"({"__dlq_retry_count":"2"})", std::nullopt, 0, "j1", std::nullopt},
      {"retry count as a fraction", R"({"__dlq_retry_count":2.5})", std::nullopt, 0, "j1", std::nullopt},
      {"retry count past 32 bits is unreadable", R"({"__dlq_retry_count":4294967297})", std::nullopt, 0, "j1",
       std::nullopt},
      {"origin id", R"({"__origin_job_id":"root"})", std::nullopt, 0, "root", std::nullopt},
      {"empty origin id", R"({"__origin_job_id":""})", std::nullopt, 0, "j1", std::nullopt},
      {"non-string origin id", R"({"__origin_job_id":7})", std::nullopt, 0, "j1", std::nullopt},
      {"notes with topic only", std::nullopt, R"({"topic":"t"})", 0, "j1", std::nullopt},
      {"notes with a non-string subscription", std::nullopt, R"({"topic":"t","subscription":1})", 0, "j1",
       std::nullopt},
      {"notes with both", std::nullopt, R"({"topic":"t","subscription":"s","x":1})", 0, "j1", "t"},
  };
  for (const Derived& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = fixture_job("j1");
    job.metadata = c.metadata;
    job.notes = c.notes;
    // The fourth argument is replacement metadata. With none given, the job's own metadata stays
    // in entry.metadata byte for byte, even when it is not valid JSON, and job_metadata stays
    // empty.
    DeadLetterInsert row = dead_letter_insert_for_job(job, "e1", "boom", std::nullopt, false, 77);
    EXPECT_EQ(row.entry.dlq_retry_count, c.dlq_retry_count);
    EXPECT_EQ(row.entry.origin_job_id, c.origin_job_id);
    // Folds the optional origin into an optional topic, so that one comparison covers both whether
    // an origin exists and which topic it holds.
    EXPECT_EQ(row.origin ? std::optional<std::string>(row.origin->topic) : std::nullopt, c.topic);
    EXPECT_EQ(row.entry.metadata, c.metadata);
    EXPECT_EQ(row.entry.job_metadata, std::nullopt);
  }
}

// When replacement metadata is passed, it takes the metadata column and the job's own text moves
// to job_metadata. The derived fields must still be read from the job's text: the replacement here
// has no retry count, so reading it instead would give 0 rather than 1 and restart the count of
// retries.
TEST(DeadLetterRow, ReplacementMetadataMovesTheJobsOwnAside) {
  Job job = fixture_job("j1");
  job.metadata = R"({"__dlq_retry_count":1})";
  DeadLetterInsert shed = dead_letter_insert_for_job(job, "e1", "quota", std::string(R"({"shed":"quota"})"), true, 5);
  EXPECT_EQ(shed.entry.metadata, R"({"shed":"quota"})");
  EXPECT_EQ(shed.entry.job_metadata, job.metadata);
  EXPECT_EQ(shed.entry.dlq_retry_count, 1);  // from the job's own metadata
  EXPECT_TRUE(shed.entry.shed);
  EXPECT_EQ(shed.entry.error, "quota");
  EXPECT_EQ(shed.entry.failed_at, 5);
  EXPECT_EQ(shed.entry.original_job_id, "j1");
  EXPECT_EQ(shed.entry.id, "e1");

  // A job without metadata has nothing to move aside, so job_metadata has to stay null instead of
  // becoming an empty string or an empty object.
  job.metadata.reset();
  shed = dead_letter_insert_for_job(job, "e2", "quota", std::string(R"({"shed":"quota"})"), true, 5);
  EXPECT_EQ(shed.entry.job_metadata, std::nullopt);
}

// Pins the text and binds of the INSERT and the deletes. Postgres text is spelled out where the
// dialects differ in structure: an absent column is left out on SQLite but written as DEFAULT on
// Postgres, and an id list becomes one placeholder per id on SQLite but a single array bind on
// Postgres. An empty id list must match no rows, hence 1=0 or ANY over an empty array, and must
// never drop the WHERE.
TEST(DeadLettersGolden, Writes) {
  DeadLetterInsert sparse = dead_letter_insert_for_job(fixture_job("j1"), "e1", "boom", std::nullopt, false, 77);
  // The derivation always fills the origin id, here with j1, and the error with the given text.
  // Both are cleared by hand to reach the smallest row: 12 bound values, with the other 10 of the
  // 22 columns absent.
  sparse.entry.origin_job_id.reset();
  sparse.entry.error.reset();
  Job routed = fixture_job("j2");
  // Holds both strings, so topic and subscription_name get bound as separate columns. The notes
  // text itself is also bound unchanged, with subscription still ahead of topic.
  routed.notes = R"({"subscription":"s","topic":"t"})";
  routed.namespace_ = "ns";
  routed.metadata = R"({"k":1})";
  // The replacement "{}" still counts as given although it is an empty object, so it is bound as
  // metadata and {"k":1} goes to job_metadata. The origin id falls back to j2 because the job's
  // metadata names none.
  DeadLetterInsert full = dead_letter_insert_for_job(routed, "e2", "boom", std::string("{}"), true, 78);
  // Set on the finished row rather than on the job, so that these two otherwise null columns are
  // bound too and no column is left out of the statement.
  full.entry.result_ttl_ms = 9;
  full.entry.enqueued_by = "bob";
  lite::check_all({
      {"the least a row holds: 12 columns on SQLite",
       [&](SqlDialect d) { return insert_dead_letter(d, sparse); },
       "INSERT INTO `dead_letter` (`id`, `original_job_id`, `queue`, `task_name`, `payload`, `retry_count`, "
       "`failed_at`, `priority`, `max_retries`, `timeout_ms`, `dlq_retry_count`, `shed`) VALUES (?, ?, ?, ?, ?, ?, ?, "
       "?, ?, ?, ?, ?)",
       {T("e1"), T("j1"), T("default"), T("task"), Blob({1, 2, 3}), I4(0), I8(77), I4(0), I4(3), I8(30000), I4(0),
        B(false)},
       R"(INSERT INTO "dead_letter" ("id", "original_job_id", "queue", "task_name", "payload", "error", )"
       R"("retry_count", "failed_at", "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", )"
       R"("namespace", "dlq_retry_count", "topic", "subscription_name", "shed", "origin_job_id", "job_metadata", )"
       R"("enqueued_by") VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, $7, DEFAULT, DEFAULT, $8, $9, $10, DEFAULT, )"
       R"(DEFAULT, $11, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT))"},
      {"every column",
       [&](SqlDialect d) { return insert_dead_letter(d, full); },
       "INSERT INTO `dead_letter` (`id`, `original_job_id`, `queue`, `task_name`, `payload`, `error`, `retry_count`, "
       "`failed_at`, `metadata`, `notes`, `priority`, `max_retries`, `timeout_ms`, `result_ttl_ms`, `namespace`, "
       "`dlq_retry_count`, `topic`, `subscription_name`, `shed`, `origin_job_id`, `job_metadata`, `enqueued_by`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {T("e2"),         T("j2"), T("default"), T("task"), Blob({1, 2, 3}),
        T("boom"),       I4(0),   I8(78),       T("{}"),   T(R"({"subscription":"s","topic":"t"})"),
        I4(0),           I4(3),   I8(30000),    I8(9),     T("ns"),
        I4(0),           T("t"),  T("s"),       B(true),   T("j2"),
        T(R"({"k":1})"), T("bob")}},
      {"delete by ids",
       [](SqlDialect d) { return delete_dead_letter_by_ids(d, {"a"}); },
       "DELETE FROM `dead_letter` WHERE (`dead_letter`.`id` IN (?))",
       {T("a")},
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = ANY($1)))",
       std::vector<Bind>{Texts({"a"})}},
      {"delete by an empty id list",
       [](SqlDialect d) { return delete_dead_letter_by_ids(d, {}); },
       "DELETE FROM `dead_letter` WHERE (1=0)",
       {},
       R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = ANY($1)))",
       std::vector<Bind>{Texts({})}},
      {"delete one entry on retry",
       [](SqlDialect d) { return delete_dead_letter_by_id(d, "e1"); },
       "DELETE FROM `dead_letter` WHERE (`dead_letter`.`id` = ?)",
       {T("e1")}},
      {"delete_dead in a namespace",
       [](SqlDialect d) { return delete_dead_letter_by_filter(d, where_delete_dead("e1", std::string("ns"))); },
       "DELETE FROM `dead_letter` WHERE ((`dead_letter`.`id` = ?) AND (`dead_letter`.`namespace` = ?))",
       {T("e1"), T("ns")}},
      {"purge_dead_by_task without a namespace",
       [](SqlDialect d) { return delete_dead_letter_by_filter(d, where_purge_dead_by_task("t", std::nullopt)); },
       "DELETE FROM `dead_letter` WHERE (`dead_letter`.`task_name` = ?)",
       {T("t")}},
      {"no filter, no WHERE",
       [](SqlDialect d) { return delete_dead_letter_by_filter(d, std::nullopt); },
       "DELETE FROM `dead_letter`",
       {}},
  });
}

// Pins the reads. The two retention passes split the rows by whether result_ttl_ms is null, so one
// row can never fall into both, and the dry-run counts repeat the same conditions without a LIMIT.
// A missing namespace has two meanings: listings and the purge by age then drop the filter and see
// every namespace, while automatic retry and the row quota then ask for IS NULL.
TEST(DeadLettersGolden, Reads) {
  lite::check_all({
      {"lookup before a retry",
       [](SqlDialect d) { return select_dead_letter_by_id(d, "e1"); },
       "SELECT " + kNoTopic + " FROM `dead_letter` WHERE (`dead_letter`.`id` = ?) LIMIT ?",
       {T("e1"), I8(1)}},
      {"window pass",
       [](SqlDialect d) { return select_dead_letter_ids_no_ttl_before(d, 900, 500); },
       "SELECT `dead_letter`.`id` FROM `dead_letter` WHERE ((`dead_letter`.`result_ttl_ms` IS NULL) AND "
       "(`dead_letter`.`failed_at` < ?)) LIMIT ?",
       {I8(900), I8(500)}},
      {"own time-to-live pass",
       [](SqlDialect d) { return select_dead_letter_ids_ttl_expired(d, 1000, 500); },
       "SELECT `dead_letter`.`id` FROM `dead_letter` WHERE ((`dead_letter`.`result_ttl_ms` IS NOT NULL) AND "
       "((? - `dead_letter`.`failed_at`) > `dead_letter`.`result_ttl_ms`)) LIMIT ?",
       {I8(1000), I8(500)}},
      {"dry-run counts",
       [](SqlDialect d) { return count_dead_letter_no_ttl_before(d, 900); },
       "SELECT COUNT(*) FROM `dead_letter` WHERE ((`dead_letter`.`result_ttl_ms` IS NULL) AND "
       "(`dead_letter`.`failed_at` < ?))",
       {I8(900)}},
      {"dry-run count of the time-to-live pass",
       [](SqlDialect d) { return count_dead_letter_ttl_expired(d, 1000); },
       "SELECT COUNT(*) FROM `dead_letter` WHERE ((`dead_letter`.`result_ttl_ms` IS NOT NULL) AND "
       "((? - `dead_letter`.`failed_at`) > `dead_letter`.`result_ttl_ms`))",
       {I8(1000)}},
      {"counts by subscription",
       [](SqlDialect d) { return select_dead_letter_counts_by_subscription(d); },
       "SELECT `dead_letter`.`topic`, `dead_letter`.`subscription_name`, count(`dead_letter`.`id`) FROM "
       "`dead_letter` WHERE (`dead_letter`.`subscription_name` IS NOT NULL) GROUP BY `dead_letter`.`topic`, "
       "`dead_letter`.`subscription_name`",
       {}},
      {"listing of every namespace",
       [](SqlDialect d) { return list_dead_letters(d, std::nullopt, 50, 0); },
       "SELECT " + kListing + " FROM `dead_letter` ORDER BY `dead_letter`.`failed_at` DESC LIMIT ? OFFSET ?",
       {I8(50), I8(0)}},
      {"listing of a namespace",
       [](SqlDialect d) { return list_dead_letters(d, std::string("ns"), 5, 10); },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE (`dead_letter`.`namespace` = ?) ORDER BY `dead_letter`.`failed_at` DESC LIMIT ? "
           "OFFSET ?",
       {T("ns"), I8(5), I8(10)}},
      {"one task's entries, a negative offset read as 0",
       [](SqlDialect d) { return *list_dead_letters_by_task(d, "t", std::string("ns"), 5, -3); },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE ((`dead_letter`.`task_name` = ?) AND (`dead_letter`.`namespace` = ?)) ORDER BY "
           "`dead_letter`.`failed_at` DESC LIMIT ? OFFSET ?",
       {T("t"), T("ns"), I8(5), I8(0)}},
      {"keyset page with cursor and namespace",
       [](SqlDialect d) {
         DeadLetterPageFilters f;
         f.namespace_ = "ns";
         // The cursor {70, "e7"} asks for rows older than 70, or at exactly 70 with an id below
         // e7. The time is bound three times and the id once, all ahead of the namespace and the
         // limit. Dereferencing the result is valid because the limit is at least 1.
         return *list_dead_letters_after(d, DeadLetterCursor{70, "e7"}, f, 3);
       },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE (((`dead_letter`.`failed_at` <= ?) AND ((`dead_letter`.`failed_at` < ?) OR "
           "((`dead_letter`.`failed_at` = ?) AND (`dead_letter`.`id` < ?)))) AND (`dead_letter`.`namespace` = ?)) "
           "ORDER BY `dead_letter`.`failed_at` DESC, `dead_letter`.`id` DESC LIMIT ?",
       {I8(70), I8(70), I8(70), T("e7"), T("ns"), I8(3)}},
      {"keyset page with queue and task, no cursor",
       [](SqlDialect d) {
         // With no cursor the keyset condition vanishes altogether, leaving just the filters that
         // are set, but the order by failed_at and then id stays. The first page must use the same
         // order as the later ones for its last row to serve as a cursor.
         DeadLetterPageFilters f;
         f.queue = "q";
         f.task_name = "t";
         return *list_dead_letters_after(d, std::nullopt, f, 3);
       },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE ((`dead_letter`.`queue` = ?) AND (`dead_letter`.`task_name` = ?)) ORDER BY "
           "`dead_letter`.`failed_at` DESC, `dead_letter`.`id` DESC LIMIT ?",
       {T("q"), T("t"), I8(3)}},
      {"automatic retry in a namespace",
       [](SqlDialect d) {
         // Two queues take two placeholders on SQLite but one array bind on Postgres, so the limit
         // is the seventh bind there and $6 here. Code that numbers Postgres parameters must count
         // the list once, however long it is.
         return list_dead_letters_for_auto_retry(d, 900, 3, {"a", "b"}, false, std::string("ns"), 50);
       },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) "
           "AND (`dead_letter`.`queue` IN (?, ?))) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` = "
           "?)) ORDER BY `dead_letter`.`failed_at` ASC LIMIT ?",
       {I8(900), I4(3), T("a"), T("b"), B(false), T("ns"), I8(50)},
       "SELECT " + lite::pg_text_of(kListing) +
           R"( FROM "dead_letter" WHERE ((((("dead_letter"."failed_at" <= $1) AND ("dead_letter"."dlq_retry_count" < )"
           R"($2)) AND ("dead_letter"."queue" = ANY($3))) AND ("dead_letter"."shed" = $4)) AND )"
           R"(("dead_letter"."namespace" = $5)) ORDER BY "dead_letter"."failed_at" ASC LIMIT $6)",
       std::vector<Bind>{I8(900), I4(3), Texts({"a", "b"}), B(false), T("ns"), I8(50)}},
      {"automatic retry without a namespace and no queues",
       [](SqlDialect d) { return list_dead_letters_for_auto_retry(d, 900, 3, {}, false, std::nullopt, 50); },
       "SELECT " + kListing +
           " FROM `dead_letter` WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) "
           "AND (1=0)) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` IS NULL)) ORDER BY "
           "`dead_letter`.`failed_at` ASC LIMIT ?",
       {I8(900), I4(3), B(false), I8(50)},
       "SELECT " + lite::pg_text_of(kListing) +
           R"( FROM "dead_letter" WHERE ((((("dead_letter"."failed_at" <= $1) AND ("dead_letter"."dlq_retry_count" < )"
           R"($2)) AND ("dead_letter"."queue" = ANY($3))) AND ("dead_letter"."shed" = $4)) AND )"
           R"(("dead_letter"."namespace" IS NULL)) ORDER BY "dead_letter"."failed_at" ASC LIMIT $5)",
       std::vector<Bind>{I8(900), I4(3), Texts({}), B(false), I8(50)}},
      {"row quota count",
       [](SqlDialect d) { return count_dead_letters_in_namespace(d, std::nullopt); },
       "SELECT COUNT(*) FROM `dead_letter` WHERE (`dead_letter`.`namespace` IS NULL)",
       {}},
      {"row quota oldest",
       [](SqlDialect d) { return select_dead_letter_ids_oldest_in_namespace(d, std::string("ns"), 200); },
       "SELECT `dead_letter`.`id` FROM `dead_letter` WHERE (`dead_letter`.`namespace` = ?) ORDER BY "
       "`dead_letter`.`failed_at` ASC, `dead_letter`.`id` ASC LIMIT ?",
       {T("ns"), I8(200)}},
      {"purge by age in a namespace",
       [](SqlDialect d) { return select_dead_letter_ids_failed_before(d, 900, std::string("ns"), 500); },
       "SELECT `dead_letter`.`id` FROM `dead_letter` WHERE ((`dead_letter`.`failed_at` < ?) AND "
       "(`dead_letter`.`namespace` = ?)) LIMIT ?",
       {I8(900), T("ns"), I8(500)}},
      {"purge by age of every namespace",
       [](SqlDialect d) { return select_dead_letter_ids_failed_before(d, 900, std::nullopt, 500); },
       "SELECT `dead_letter`.`id` FROM `dead_letter` WHERE (`dead_letter`.`failed_at` < ?) LIMIT ?",
       {I8(900), I8(500)}},
  });
  // A limit below 1 runs no statement.
  EXPECT_FALSE(list_dead_letters_by_task(SqlDialect::Sqlite, "t", std::nullopt, 0, 0));
  // The check on the limit comes before any SQL is built, so the result is an empty optional in
  // this dialect too. Callers have to test it before dereferencing unless they know that the limit
  // is positive.
  EXPECT_FALSE(list_dead_letters_after(SqlDialect::Postgres, std::nullopt, {}, 0));
}

// ---- On real databases -------------------------------------------------------------------------

class DeadLettersDb : public ArchiveDbTest {
 protected:
  // One stored entry, described by what sets it apart from the defaults. The tests fill it with
  // designated initializers, which C++ requires in declaration order, so moving a field here
  // breaks calls such as one that names failed_at before queue.
  struct Entry {
    std::string id;
    std::int64_t failed_at = 100;
    // Null is a namespace state of its own: the row is stored with a NULL namespace, which the
    // retry selection and the quota count match with IS NULL.
    std::optional<std::string> ns = std::nullopt;
    std::string queue = "default";
    std::string task = "task";
    // When null, the row has no time to live of its own and belongs to the window pass; a value
    // moves it to the time-to-live pass.
    std::optional<std::int64_t> ttl = std::nullopt;
    std::int32_t dlq_retry_count = 0;
    bool shed = false;
    std::optional<std::string> notes = std::nullopt;
  };

  // Stores an entry by way of a job and dead_letter_insert_for_job, so the database tests exercise
  // the real derivation too. The job id gets a "job-" prefix, which keeps original_job_id distinct
  // from the entry id. The function returns void because ASSERT_EQ needs that.
  void add(const Entry& e) {
    Job job = fixture_job("job-" + e.id);
    job.queue = e.queue;
    job.task_name = e.task;
    job.namespace_ = e.ns;
    job.result_ttl_ms = e.ttl;
    job.notes = e.notes;
    // The retry count is not an argument of the derivation but is parsed from the job's metadata,
    // so it has to be planted there: a count of 3 becomes {"__dlq_retry_count":3}.
    job.metadata = "{\"__dlq_retry_count\":" + std::to_string(e.dlq_retry_count) + "}";
    ASSERT_EQ(
        exec(insert_dead_letter(d(), dead_letter_insert_for_job(job, e.id, "boom", std::nullopt, e.shed, e.failed_at))),
        1);
  }

  // Runs a listing and keeps just the ids, in the order the database returned them. Comparing the
  // result with a vector therefore checks the ORDER BY as well as the selection.
  std::vector<std::string> listed(const Rendered& r) {
    std::vector<std::string> out;
    for (const auto& e : rows<DeadLetterListEntry>(r, [](auto& row) { return read_dead_letter_list_entry(row); })) {
      out.push_back(e.id);
    }
    return out;
  }
  // For statements without an ORDER BY, whose row order the database is free to choose. A set also
  // merges duplicates, so it checks which ids came back but not how often.
  static std::set<std::string> as_set(std::vector<std::string> v) { return {v.begin(), v.end()}; }
};

TEST_P(DeadLettersDb, InsertedRowReadsBack) {
  Job job = fixture_job("j1");
  // Differs from the "boom" passed to the derivation, which shows that the stored error is the
  // argument and not the job's earlier error.
  job.error = "old";
  job.metadata = R"({"__origin_job_id":"root"})";
  job.notes = R"({"topic":"t","subscription":"s"})";
  job.namespace_ = "ns";
  job.result_ttl_ms = 5;
  job.enqueued_by = "alice";
  // Replacement metadata together with an origin id in the job's own metadata: the row must store
  // the replacement, yet still take "root" from the text it replaced.
  const DeadLetterInsert row = dead_letter_insert_for_job(job, "e1", "boom", std::string(R"({"shed":"x"})"), true, 9);
  ASSERT_EQ(exec(insert_dead_letter(d(), row)), 1);

  auto got = rows<DeadLetterRow>(select_dead_letter_by_id(d(), "e1"), [](auto& r) { return read_dead_letter_row(r); });
  ASSERT_EQ(got.size(), 1u);
  // Positional values, so the order has to follow the fields of DeadLetterRow. The zeros are, in
  // turn, retry_count, priority and dlq_retry_count; the last is 0 because the job's metadata
  // names no count.
  const DeadLetterRow want{"e1", "j1", "default", "task", {1, 2, 3}, "boom", 0,      9,    R"({"shed":"x"})", job.notes,
                           0,    3,    30000,     5,      "ns",      0,      "root", true, job.metadata,      "alice"};
  EXPECT_EQ(got.front(), want);
  // An unknown id gives an empty result, not an error.
  EXPECT_TRUE(rows<DeadLetterRow>(select_dead_letter_by_id(d(), "e2"), [](auto& r) {
                return read_dead_letter_row(r);
              }).empty());

  auto listing = rows<DeadLetterListEntry>(list_dead_letters(d(), std::nullopt, 10, 0),
                                           [](auto& r) { return read_dead_letter_list_entry(r); });
  ASSERT_EQ(listing.size(), 1u);
  // The payload stored above is {1, 2, 3}, but listings do not select that column, so the field
  // stays empty. Code that needs the payload must look the entry up by id.
  EXPECT_TRUE(listing.front().payload.empty());
  EXPECT_EQ(listing.front().origin_job_id, "root");
  EXPECT_TRUE(listing.front().shed);  // as stored, so a shed letter lists as shed

  // Each read takes the next column, so the calls have to follow the SELECT order: topic,
  // subscription, count. Reading the two texts into locals first fixes that order, which operands
  // of one + expression would not guarantee. The result type is written out because TRY returns
  // early with an error.
  auto counts = rows<std::string>(select_dead_letter_counts_by_subscription(d()), [](auto& r) -> Result<std::string> {
    std::string topic = TRY(r.text());
    std::string subscription = TRY(r.text());
    return topic + "/" + subscription + "=" + std::to_string(TRY(r.int8()));
  });
  EXPECT_EQ(counts, std::vector<std::string>{"t/s=1"});

  // The same entry id twice is the database's unique violation.
  auto again = try_exec(insert_dead_letter(d(), row));
  // try_exec hands the failure back as a value, so the test can inspect it. The same check runs
  // against both dialects, so their differing duplicate-key errors must map to one common
  // category.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_constraint_violation()) << again.error().display();
}

// Starts from entries that qualify and adds ones that each miss a single condition, so a dropped
// condition shows up as one extra id. The time bound includes the cutoff, so 1000 is picked and
// 1001 is not, while the retry bound is strict.
TEST_P(DeadLettersDb, AutoRetrySelection) {
  const std::int64_t cutoff = 1000;
  add({.id = "due", .failed_at = 900});
  add({.id = "at-cutoff", .failed_at = cutoff});
  add({.id = "too-late", .failed_at = cutoff + 1});
  // With a limit of 3 the condition is 3 < 3, which fails, while the next entry passes with 2 < 3.
  // At 10 this entry is older than those expected, so it would come first if it slipped through.
  add({.id = "retried-enough", .failed_at = 10, .dlq_retry_count = 3});
  add({.id = "retried-less", .failed_at = 20, .dlq_retry_count = 2});
  add({.id = "shed", .failed_at = 10, .shed = true});
  add({.id = "other-queue", .failed_at = 10, .queue = "other"});
  add({.id = "namespaced", .failed_at = 10, .ns = "ns"});

  // Oldest first: 20, 900, 1000. The queue "x" holds no entries and must do no harm. The
  // namespaced entry is absent because a missing namespace selects only rows whose namespace is
  // NULL.
  EXPECT_EQ(listed(list_dead_letters_for_auto_retry(d(), cutoff, 3, {"default", "x"}, false, std::nullopt, 50)),
            (std::vector<std::string>{"retried-less", "due", "at-cutoff"}));
  EXPECT_EQ(listed(list_dead_letters_for_auto_retry(d(), cutoff, 3, {"default"}, false, std::string("ns"), 50)),
            std::vector<std::string>{"namespaced"});
  // No queues means no entries, not entries from every queue.
  EXPECT_TRUE(listed(list_dead_letters_for_auto_retry(d(), cutoff, 3, {}, false, std::nullopt, 50)).empty());
  // The limit applies after sorting, so a batch of one takes the oldest entry that qualifies,
  // failed at 20.
  EXPECT_EQ(listed(list_dead_letters_for_auto_retry(d(), cutoff, 3, {"default"}, false, std::nullopt, 1)),
            std::vector<std::string>{"retried-less"});
  // list_dead_letters without a namespace sees every namespace.
  EXPECT_EQ(listed(list_dead_letters(d(), std::nullopt, 50, 0)).size(), 8u);
}

// Walks the listing in pages of 2 over five entries that share one time. The pages are e9 e5, e4
// e3, e2 e1 and e0, so two page breaks fall inside the tie, where a cursor on time alone would
// either skip the remaining entries or return some again.
TEST_P(DeadLettersDb, KeysetPagesNeitherRepeatNorSkipAtEqualTimes) {
  for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) add({.id = id, .failed_at = 50});
  add({.id = "e0", .failed_at = 10});
  add({.id = "e9", .failed_at = 90});
  // Shares the tied time and sorts after e5 by id, so in descending order it would turn up between
  // e9 and e5 if the task filter were lost.
  add({.id = "other-task", .failed_at = 50, .task = "other"});

  DeadLetterPageFilters only_task;
  only_task.task_name = "task";
  std::vector<std::string> seen;
  std::optional<DeadLetterCursor> cursor;
  // The bound stops the walk if the cursor ever fails to advance. Normally the fifth read comes
  // back empty and ends it.
  for (int page = 0; page < 10; ++page) {
    auto got = rows<DeadLetterListEntry>(*list_dead_letters_after(d(), cursor, only_task, 2),
                                         [](auto& r) { return read_dead_letter_list_entry(r); });
    if (got.empty()) break;
    for (const auto& e : got) seen.push_back(e.id);
    // Takes both values from the last row of the page. After the first page this is {50, "e5"}, so
    // the next one starts at e4.
    cursor = DeadLetterCursor{got.back().failed_at, got.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e9", "e5", "e4", "e3", "e2", "e1", "e0"}));

  auto by_task = [&](std::int64_t limit, std::int64_t offset) {
    return listed(*list_dead_letters_by_task(d(), "other", std::nullopt, limit, offset));
  };
  // The negative offset is read as 0, so the only match is still returned; an offset of 1 steps
  // past it.
  EXPECT_EQ(by_task(5, -1), std::vector<std::string>{"other-task"});
  EXPECT_TRUE(by_task(5, 1).empty());
}

// Places entries on both sides of each retention boundary, checks the selections first and then
// deletes step by step. The deletes build on one another, so their order and the expected counts
// belong together.
TEST_P(DeadLettersDb, RetentionTrimAndDeletes) {
  const std::int64_t now = 10'000;
  const std::int64_t cutoff = 9'000;
  add({.id = "before", .failed_at = cutoff - 1});
  add({.id = "at", .failed_at = cutoff});
  // Its age is exactly its time to live: 10000 - 9900 = 100, and 100 > 100 is false, so it is
  // kept. The next entry, one millisecond older, has an age of 101 and expires.
  add({.id = "ttl-at-now", .failed_at = now - 100, .ttl = 100});
  add({.id = "ttl-before-now", .failed_at = now - 101, .ttl = 100});
  // Far older than the cutoff, but its age of 9999 is below its own limit of 1000000. Neither
  // retention pass may take it, while the purge by age does.
  add({.id = "ttl-ancient", .failed_at = 1, .ttl = 1'000'000});
  add({.id = "ns-old", .failed_at = 5, .ns = "ns"});
  add({.id = "ns-new", .failed_at = 6, .ns = "ns"});

  // The cutoff itself is excluded: 8999 is selected and 9000 is not. The entry at 1 is missing
  // because it has its own time to live. Both namespaced entries appear, since this pass does not
  // look at the namespace.
  EXPECT_EQ(as_set(ids(select_dead_letter_ids_no_ttl_before(d(), cutoff, 500))),
            (std::set<std::string>{"before", "ns-old", "ns-new"}));
  EXPECT_EQ(count(count_dead_letter_no_ttl_before(d(), cutoff)), 3);
  EXPECT_EQ(ids(select_dead_letter_ids_ttl_expired(d(), now, 500)), std::vector<std::string>{"ttl-before-now"});
  EXPECT_EQ(count(count_dead_letter_ttl_expired(d(), now)), 1);
  // purge_dead takes rows with and without their own time to live.
  EXPECT_EQ(as_set(ids(select_dead_letter_ids_failed_before(d(), cutoff, std::nullopt, 500))),
            (std::set<std::string>{"before", "ttl-ancient", "ns-old", "ns-new"}));
  EXPECT_EQ(as_set(ids(select_dead_letter_ids_failed_before(d(), cutoff, std::string("ns"), 500))),
            (std::set<std::string>{"ns-old", "ns-new"}));

  EXPECT_EQ(count(count_dead_letters_in_namespace(d(), std::string("ns"))), 2);
  // Five of the seven entries have a NULL namespace. Here a missing namespace counts those alone,
  // not the whole table.
  EXPECT_EQ(count(count_dead_letters_in_namespace(d(), std::nullopt)), 5);
  EXPECT_EQ(ids(select_dead_letter_ids_oldest_in_namespace(d(), std::string("ns"), 1)),
            std::vector<std::string>{"ns-old"});

  // delete_dead with a namespace reaches only that namespace's entry; without one, any entry.
  EXPECT_EQ(exec(delete_dead_letter_by_filter(d(), where_delete_dead("before", std::string("ns")))), 0);
  // Leaves ns-new as the only entry in "ns", which the purge by task two lines down relies on.
  EXPECT_EQ(exec(delete_dead_letter_by_filter(d(), where_delete_dead("ns-old", std::string("ns")))), 1);
  EXPECT_EQ(exec(delete_dead_letter_by_filter(d(), where_delete_dead("before", std::nullopt))), 1);
  // The entries still left in the NULL namespace have the same task name, so a count of 1 shows
  // that the namespace filter held.
  EXPECT_EQ(exec(delete_dead_letter_by_filter(d(), where_purge_dead_by_task("task", std::string("ns")))), 1);
  EXPECT_EQ(exec(delete_dead_letter_by_id(d(), "at")), 1);
  // An id with no row is ignored without an error, and the result counts the rows really deleted:
  // 2 for three ids.
  EXPECT_EQ(exec(delete_dead_letter_by_ids(d(), {"ttl-at-now", "ttl-before-now", "gone"})), 2);
  EXPECT_EQ(exec(delete_dead_letter_by_ids(d(), {})), 0);
  // Of the five entries without a namespace, "before", "at" and the two with a time to live of 100
  // are gone, which leaves ttl-ancient.
  EXPECT_EQ(count(count_dead_letters_in_namespace(d(), std::nullopt)), 1);
}

// Runs each TEST_P above once per dialect, so their expectations must hold on both databases. The
// plain TEST cases need no database and are not affected.
INSTANTIATE_TEST_SUITE_P(Dialects, DeadLettersDb, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         ::tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

// Golden texts and bind lists of the statement builder, per dialect.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {
namespace {

// The builder is rendered for these two dialects. Goldens for PG use double-quoted names and
// numbered $n placeholders; those for LITE use backquotes and bare question marks.
constexpr SqlDialect PG = SqlDialect::Postgres;
constexpr SqlDialect LITE = SqlDialect::Sqlite;

// Expected binds are built directly from a type tag and a value, not through the builder's own
// text() or int4() helpers, so a helper that produced the wrong tag would show up as a mismatch
// instead of appearing on both sides.
Bind T(std::string v) {
  return Bind{BindType::Text, std::move(v)};
}
Bind I4(std::int32_t v) {
  return Bind{BindType::Int4, v};
}
// Also the expected form of limits and offsets: limit(10) in a builder call must come out as
// I8(10), although the argument is a plain int literal.
Bind I8(std::int64_t v) {
  return Bind{BindType::Int8, v};
}
Bind B(bool v) {
  return Bind{BindType::Bool, v};
}
Bind F8(double v) {
  return Bind{BindType::Double, v};
}
// A NULL still travels as a bind and keeps its type tag, so it takes a placeholder. That differs
// from an absent optional value, which leaves no bind at all.
Bind Null(BindType t) {
  return Bind{t, {}};
}

// One golden: a builder call, the dialect to render it for and the exact result. The dialect is
// passed to build when the case runs, so one builder function can serve two cases that differ only
// in dialect.
struct Case {
  const char* name;
  SqlDialect dialect;
  std::function<Rendered(SqlDialect)> build;
  std::string sql;
  // Listed in placeholder order, which is the order of the rendered text and not necessarily that
  // of the builder calls.
  std::vector<Bind> binds;
  // Expected value of the flag the renderer sets beside the text. It depends on both the statement
  // kind and the dialect, so the same builder can expect true in one case and false in the other.
  bool cacheable;
};

// Renders one case and compares all three parts of the result, plus the debug form, which must be
// the SQL, one space and the printed binds. The checks are EXPECT, so a wrong text does not hide a
// wrong bind list or flag.
void check(const Case& c) {
  // Cases for two dialects often share a name, so the dialect is added to the trace to tell their
  // failures apart.
  SCOPED_TRACE(std::string(c.name) + (c.dialect == PG ? " [pg]" : " [sqlite]"));
  Rendered r = c.build(c.dialect);
  EXPECT_EQ(r.sql, c.sql);
  EXPECT_EQ(debug_statement(r), c.sql + " " + debug_binds(c.binds));
  EXPECT_EQ(r.binds, c.binds);
  EXPECT_EQ(r.cacheable, c.cacheable);
}

// Plain single-row insert with mixed bind types. Columns, placeholders and binds all follow the
// order of the value() calls.
Rendered job_errors_row(SqlDialect d) {
  return Insert(job_errors::table)
      .value(job_errors::id, text("e1"))
      .value(job_errors::job_id, text("j1"))
      .value(job_errors::attempt, int4(2))
      .value(job_errors::error, text("boom"))
      .value(job_errors::failed_at, int8(1700))
      .render(d);
}

// The new values are bound a second time for the DO UPDATE part instead of being referred back to,
// so three columns and two assignments give five binds: k, v, 5, v, 5.
Rendered settings_upsert(SqlDialect d) {
  return Insert(dashboard_settings::table)
      .value(dashboard_settings::key, text("k"))
      .value(dashboard_settings::value, text("v"))
      .value(dashboard_settings::updated_at, int8(5))
      .on_conflict_do_update(
          {"key"}, Assignments().set(dashboard_settings::value, text("v")).set(dashboard_settings::updated_at, int8(5)))
      .render(d);
}

// Builds a multi-row insert but leaves rendering to the caller, so the row count can vary by case.
// Rows differ in job_id and epoch: with two rows the binds run j0, w, 10, 7, then j1, w, 10, 8.
Insert claims_batch(int rows) {
  Insert ins = Insert::batch(execution_claims::table);
  for (int i = 0; i < rows; ++i) {
    // row() opens a new tuple and the value() calls after it fill that tuple, so it has to come
    // first in each pass.
    ins.row()
        .value(execution_claims::job_id, text(fmt::format("j{}", i)))
        .value(execution_claims::worker_id, text("w"))
        .value(execution_claims::claimed_at, int8(10))
        .value(execution_claims::epoch, opt_int8(std::int64_t{7 + i}));
  }
  // The conflict target is given as a bare column name, while the RETURNING columns come out
  // qualified with the table name.
  return ins.on_conflict_do_nothing({"job_id"}).returning(execution_claims_select_job_epoch_pg());
}

// Five inserted values followed by five assignments, the conflict key among them. This makes ten
// placeholders, enough to show that the SET part goes on at $6 and does not restart at $1.
Rendered rate_limits_upsert(SqlDialect d) {
  return Insert(rate_limits::table)
      .value(rate_limits::key, text("q"))
      .value(rate_limits::tokens, float8(1.5))
      .value(rate_limits::max_tokens, float8(10.0))
      .value(rate_limits::refill_rate, float8(2.0))
      .value(rate_limits::last_refill, int8(99))
      .on_conflict_do_update({"key"}, Assignments()
                                          .set(rate_limits::key, text("q"))
                                          .set(rate_limits::tokens, float8(1.5))
                                          .set(rate_limits::max_tokens, float8(10.0))
                                          .set(rate_limits::refill_rate, float8(2.0))
                                          .set(rate_limits::last_refill, int8(99)))
      .render(d);
}

// A queue_state row with its optional values absent.
Rendered queue_state_sparse(SqlDialect d) {
  // The absent paused_at sits between present values on purpose. PostgreSQL keeps the column and
  // writes DEFAULT without a bind, so the namespace becomes $3, not $4; SQLite drops the column
  // from both lists. Either way three binds remain.
  return Insert(queue_state::table)
      .value(queue_state::queue_name, text("q"))
      .value(queue_state::paused, boolean(true))
      .value(queue_state::paused_at, opt_int8(std::nullopt))
      .value(queue_state::namespace_, opt_text(std::string("ns")))
      .render(d);
}

// The one value given is absent. On SQLite its column is dropped, which leaves an empty column
// list, so the statement has to switch to DEFAULT VALUES.
Rendered all_absent(SqlDialect d) {
  return Insert(topics::table).value(topics::retention_ms, opt_int8(std::nullopt)).render(d);
}

// Repeated where() calls are joined with AND, each new condition wrapping the ones before it, so
// four calls nest as (((a AND b) AND c) AND d). The limit is a bind too and takes the position
// after the filters, $5.
Rendered claim_candidates(SqlDialect d) {
  return Select(jobs::table)
      .columns(columns({jobs::id}))
      .where(eq(jobs::queue, text("default")))
      .where(eq(jobs::status, int4(0)))
      .where(le(jobs::scheduled_at, int8(100)))
      .where(eq(jobs::namespace_, text("ns")))
      .order_by(order_jobs_by_dequeue_priority())
      .limit(10)
      .for_update(true)
      .render(d);
}

// Selects messages that have no delivery row for the subscription: the left join leaves message_id
// NULL for those, and the IS NULL filter keeps only them. The subscription is bound inside the
// join condition, and FROM is written before WHERE, so "sub" is $1 and the topic $2.
Rendered lease_messages(SqlDialect d) {
  return Select(topic_messages::table)
      .columns(topic_messages_select_all())
      .from(topic_messages_join_deliveries("sub"))
      .where(eq(topic_messages::topic, text("t")))
      .where(is_null(topic_deliveries::message_id))
      .order_by(order_topic_messages_by_id_asc())
      .limit(5)
      .render(d);
}

// Rendering an update can fail, so render() returns a result that must be unwrapped. value() is
// fine here because two assignments are present. The status column is both set and filtered on,
// with different values, which would expose swapped binds: the new 1 is $1, the old 0 is $4.
Rendered update_four_binds(SqlDialect d) {
  return Update(jobs::table)
      .set(jobs::status, int4(1))
      .set(jobs::started_at, int8(50))
      .where(eq(jobs::id, text("j")))
      .where(eq(jobs::status, int4(0)))
      .render(d)
      .value();
}

// Two special assignments: the retry count is computed in SQL from the stored value plus a bound
// 1, and the error is set to NULL. An empty optional passed to text() binds NULL and clears the
// column, whereas opt_text() with no value would leave the assignment out.
Rendered retry_increment(SqlDialect d) {
  return Update(jobs::table)
      .set(jobs::status, int4(0))
      .set(jobs::scheduled_at, int8(7))
      .set(jobs::retry_count, jobs_retry_count_plus_bind(1))
      .set(jobs::error, text(std::optional<std::string>()))
      .where(eq(jobs::id, text("j")))
      .render(d)
      .value();
}

// The ten step columns in the order the step loader must select them, kept once because two golden
// texts are formatted from it.
const char kStepCols[] = R"("job_steps"."id", "job_steps"."job_id", "job_steps"."namespace", "job_steps"."step_key", )"
                         R"("job_steps"."seq", "job_steps"."kind", "job_steps"."result", "job_steps"."result_len", )"
                         R"("job_steps"."wake_at", "job_steps"."created_at")";

// In these cases a PostgreSQL insert is not cacheable, apart from the empty batch, which turns
// into a constant SELECT that returns no rows. On SQLite the single-row inserts are cacheable
// until a DO UPDATE clause is added. A batch of one must give the same text as a plain insert, and
// an insert with no values becomes DEFAULT VALUES in both dialects.
TEST(SqlBuilderGolden, Inserts) {
  const Case cases[] = {
      {"job_errors row",
       LITE,
       job_errors_row,
       "INSERT INTO `job_errors` (`id`, `job_id`, `attempt`, `error`, `failed_at`) VALUES (?, ?, ?, ?, ?)",
       {T("e1"), T("j1"), I4(2), T("boom"), I8(1700)},
       true},
      {"job_errors row",
       PG,
       job_errors_row,
       R"(INSERT INTO "job_errors" ("id", "job_id", "attempt", "error", "failed_at") VALUES ($1, $2, $3, $4, $5))",
       {T("e1"), T("j1"), I4(2), T("boom"), I8(1700)},
       false},
      {"settings upsert",
       LITE,
       settings_upsert,
       "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
       "UPDATE SET `value` = ?, `updated_at` = ?",
       {T("k"), T("v"), I8(5), T("v"), I8(5)},
       false},
      {"claims batch of two",
       PG,
       [](SqlDialect d) { return claims_batch(2).render(d); },
       R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4), )"
       R"(($5, $6, $7, $8) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", )"
       R"("execution_claims"."epoch")",
       {T("j0"), T("w"), I8(10), I8(7), T("j1"), T("w"), I8(10), I8(8)},
       false},
      {"claims batch of one is the single-row text",
       PG,
       [](SqlDialect d) { return claims_batch(1).render(d); },
       R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4) )"
       R"(ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", "execution_claims"."epoch")",
       {T("j0"), T("w"), I8(10), I8(7)},
       false},
      {"empty jobs batch",
       PG,
       [](SqlDialect d) { return Insert::batch(jobs::table).render(d); },
       R"(SELECT 1 FROM "jobs" WHERE 1=0)",
       {},
       true},
      {"DO UPDATE numbering continues after the tuple",
       PG,
       rate_limits_upsert,
       R"(INSERT INTO "rate_limits" ("key", "tokens", "max_tokens", "refill_rate", "last_refill") VALUES ($1, $2, )"
       R"($3, $4, $5) ON CONFLICT ("key") DO UPDATE SET "key" = $6, "tokens" = $7, "max_tokens" = $8, )"
       R"("refill_rate" = $9, "last_refill" = $10)",
       {T("q"), F8(1.5), F8(10.0), F8(2.0), I8(99), T("q"), F8(1.5), F8(10.0), F8(2.0), I8(99)},
       false},
      {"empty DO UPDATE is DO NOTHING",
       PG,
       [](SqlDialect d) {
         // The only assignment is absent, so nothing is left to SET. The clause falls back to DO
         // NOTHING but keeps its conflict target, and only the inserted name is bound.
         return Insert(topics::table)
             .value(topics::name, text("t"))
             .on_conflict_do_update({"name"}, Assignments().set(topics::retention_ms, opt_int8(std::nullopt)))
             .render(d);
       },
       R"(INSERT INTO "topics" ("name") VALUES ($1) ON CONFLICT ("name") DO NOTHING)",
       {T("t")},
       false},
      {"targetless DO NOTHING",
       LITE,
       [](SqlDialect d) {
         // With no target the parentheses disappear altogether. Unlike DO UPDATE, this clause
         // leaves the SQLite insert cacheable.
         return Insert(audit_log::table).value(audit_log::id, text("a")).on_conflict_do_nothing().render(d);
       },
       "INSERT INTO `audit_log` (`id`) VALUES (?) ON CONFLICT DO NOTHING",
       {T("a")},
       true},
      {"absent optional values",
       PG,
       queue_state_sparse,
       R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at", "namespace") VALUES ($1, $2, DEFAULT, $3))",
       {T("q"), B(true), T("ns")},
       false},
      {"absent optional values",
       LITE,
       queue_state_sparse,
       "INSERT INTO `queue_state` (`queue_name`, `paused`, `namespace`) VALUES (?, ?, ?)",
       {T("q"), B(true), T("ns")},
       true},
      {"every value absent", LITE, all_absent, "INSERT INTO `topics` DEFAULT VALUES", {}, true},
      {"no value at all",
       PG,
       [](SqlDialect d) { return Insert(topics::table).render(d); },
       R"(INSERT INTO "topics" DEFAULT VALUES)",
       {},
       false},
      {"replace",
       LITE,
       [](SqlDialect d) {
         // replace() changes only the leading verb; the column list, placeholders and binds stay
         // those of a normal insert.
         return Insert(distributed_locks::table)
             .replace()
             .value(distributed_locks::lock_name, text("l"))
             .value(distributed_locks::owner_id, text("o"))
             .render(d);
       },
       "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`) VALUES (?, ?)",
       {T("l"), T("o")},
       true},
      {"or rollback",
       LITE,
       [](SqlDialect d) {
         // The conflict action goes between INSERT and INTO, and again the rest of the statement
         // is unchanged.
         return Insert(distributed_locks::table)
             .or_rollback()
             .value(distributed_locks::lock_name, text("l"))
             .value(distributed_locks::owner_id, text("o"))
             .render(d);
       },
       "INSERT OR ROLLBACK INTO `distributed_locks` (`lock_name`, `owner_id`) VALUES (?, ?)",
       {T("l"), T("o")},
       true},
  };
  for (const Case& c : cases) check(c);
}

// All selects here are cacheable in both dialects, since values, limits and offsets are bound and
// not written into the text. The exception is an offset without a limit on SQLite, whose grammar
// needs LIMIT before OFFSET: a literal -1, meaning no limit, is written there and 20 stays the
// only bind. Spacing counts as well, including the two spaces after that -1.
TEST(SqlBuilderGolden, Selects) {
  const std::string steps_pg = fmt::format(
      R"(SELECT {} FROM "job_steps" WHERE ("job_steps"."job_id" = $1) ORDER BY "job_steps"."seq" ASC)", kStepCols);
  // With a namespace the second condition joins the first under AND, which adds an outer pair of
  // parentheses and a second bind.
  const std::string steps_ns_pg = fmt::format(
      R"(SELECT {} FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND ("job_steps"."namespace" = $2)) )"
      R"(ORDER BY "job_steps"."seq" ASC)",
      kStepCols);
  // The SQLite twin: backquotes, and ? for the two placeholders.
  auto lite_q = [](const std::string& pg) {
    std::string out;
    for (std::size_t i = 0; i < pg.size(); ++i) {
      if (pg[i] == '$') {
        out += '?';
        // Skips the digit after the dollar sign; otherwise $1 would become ?1.
        ++i;
      } else {
        out += pg[i] == '"' ? '`' : pg[i];
      }
    }
    return out;
  };
  const Case cases[] = {
      {"step loader",
       PG,
       [](SqlDialect d) { return select_steps_of_job("j", std::nullopt).render(d); },
       steps_pg,
       {T("j")},
       true},
      {"step loader",
       LITE,
       [](SqlDialect d) { return select_steps_of_job("j", std::nullopt).render(d); },
       lite_q(steps_pg),
       {T("j")},
       true},
      {"step loader with namespace",
       PG,
       [](SqlDialect d) { return select_steps_of_job("j", std::string("ns")).render(d); },
       steps_ns_pg,
       {T("j"), T("ns")},
       true},
      {"step loader with namespace",
       LITE,
       [](SqlDialect d) { return select_steps_of_job("j", std::string("ns")).render(d); },
       lite_q(steps_ns_pg),
       {T("j"), T("ns")},
       true},
      {"bare assembled select",
       LITE,
       [](SqlDialect d) { return assembled_select_topic_messages().render(d); },
       "SELECT `topic_messages`.`id`, `topic_messages`.`topic`, `topic_messages`.`payload`, "
       "`topic_messages`.`metadata`, `topic_messages`.`notes`, `topic_messages`.`created_at`, "
       "`topic_messages`.`expires_at` FROM `topic_messages`",
       {},
       true},
      {"offset without limit",
       LITE,
       [](SqlDialect d) { return Select(workers::table).columns(workers::worker_id).offset(20).render(d); },
       "SELECT `workers`.`worker_id` FROM `workers` LIMIT -1  OFFSET ?",
       {I8(20)},
       true},
      {"offset without limit",
       PG,
       [](SqlDialect d) { return Select(workers::table).columns(workers::worker_id).offset(20).render(d); },
       R"(SELECT "workers"."worker_id" FROM "workers" OFFSET $1)",
       {I8(20)},
       true},
      {"limit and offset",
       LITE,
       [](SqlDialect d) { return Select(workers::table).columns(workers::worker_id).limit(5).offset(20).render(d); },
       "SELECT `workers`.`worker_id` FROM `workers` LIMIT ? OFFSET ?",
       {I8(5), I8(20)},
       true},
      {"claim filter, order, limit and lock",
       PG,
       claim_candidates,
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND )"
       R"(("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" = $4)) ORDER BY "jobs"."priority" DESC, )"
       R"("jobs"."scheduled_at" ASC, "jobs"."id" ASC LIMIT $5 FOR UPDATE SKIP LOCKED)",
       {T("default"), I4(0), I8(100), T("ns"), I8(10)},
       true},
      {"claim filter, order, limit and lock",
       LITE,
       claim_candidates,
       "SELECT `jobs`.`id` FROM `jobs` WHERE ((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND "
       "(`jobs`.`scheduled_at` <= ?)) AND (`jobs`.`namespace` = ?)) ORDER BY `jobs`.`priority` DESC, "
       "`jobs`.`scheduled_at` ASC, `jobs`.`id` ASC LIMIT ?",
       {T("default"), I4(0), I8(100), T("ns"), I8(10)},
       true},
      {"leasing join binds the subscription first",
       PG,
       lease_messages,
       R"(SELECT "topic_messages"."id", "topic_messages"."topic", "topic_messages"."payload", )"
       R"("topic_messages"."metadata", "topic_messages"."notes", "topic_messages"."created_at", )"
       R"("topic_messages"."expires_at" FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON )"
       R"(((("topic_deliveries"."topic" = "topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = )"
       R"($1)) AND ("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = )"
       R"($2) AND ("topic_deliveries"."message_id" IS NULL)) ORDER BY "topic_messages"."id" ASC LIMIT $3)",
       {T("sub"), T("t"), I8(5)},
       true},
      {"distinct, group by and aggregates",
       PG,
       [](SqlDialect d) {
         // Covers clauses that add no binds: DISTINCT, IS NOT NULL and GROUP BY. The count over a
         // column is in lower case, unlike COUNT(*) elsewhere, and the comparison is exact.
         return Select(dead_letter::table)
             .distinct()
             .columns(dead_letter_select_topic_subscription_count())
             .where(is_not_null(dead_letter::subscription_name))
             .group_by(dead_letter_group_by_topic_subscription())
             .render(d);
       },
       R"(SELECT DISTINCT "dead_letter"."topic", "dead_letter"."subscription_name", count("dead_letter"."id") FROM )"
       R"("dead_letter" WHERE ("dead_letter"."subscription_name" IS NOT NULL) GROUP BY "dead_letter"."topic", )"
       R"("dead_letter"."subscription_name")",
       {},
       true},
      {"NOT right after WHERE",
       PG,
       [](SqlDialect d) {
         // The NOT piece brings its own leading space, so two spaces follow WHERE. The golden
         // fixes that spacing as well as the doubled parentheses.
         return Select(jobs::table).columns(count_star()).where(not_(eq(jobs::status, int4(2)))).render(d);
       },
       R"(SELECT COUNT(*) FROM "jobs" WHERE  NOT (("jobs"."status" = $1)))",
       {I4(2)},
       true},
      {"lock is PostgreSQL only",
       LITE,
       [](SqlDialect d) {
         // The lock request is silently dropped on SQLite, not rejected, so the same builder code
         // can run on both dialects.
         return Select(jobs::table).columns(jobs::id).where(eq(jobs::id, text("x"))).for_update().render(d);
       },
       "SELECT `jobs`.`id` FROM `jobs` WHERE (`jobs`.`id` = ?)",
       {T("x")},
       true},
  };
  for (const Case& c : cases) check(c);
}

// PostgreSQL binds the whole list as one array, so the text is the same for any length and stays
// cacheable. SQLite writes one placeholder per element, so {1, 2} gives IN (?, ?), moves the limit
// from third to fourth bind, and makes the statement uncacheable because its text depends on the
// list length.
TEST(SqlBuilderGolden, ListMembership) {
  auto in_statuses = [](std::vector<std::int32_t> v) {
    // The list is captured by value because the lambda runs later, from check(), when the
    // parameter v no longer exists.
    return [v](SqlDialect d) {
      return Select(jobs::table)
          .columns(jobs::id)
          .where(eq(jobs::queue, text("q")))
          .where(in_int4s(jobs::status, v))
          .limit(1)
          .render(d);
    };
  };
  // An empty exclusion list excludes nothing. On SQLite it becomes the constant 1=1, so this
  // DELETE matches all workers; an empty IN list becomes 1=0 and matches none. Both constants
  // remove the binds but the statement still counts as uncacheable.
  auto not_in_ids = [](std::vector<std::string> v) {
    return [v](SqlDialect d) { return Delete(workers::table).where(not_in_texts(workers::worker_id, v)).render(d); };
  };
  const Case cases[] = {
      {"in list",
       PG,
       in_statuses({1, 2}),
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = ANY($2))) LIMIT $3)",
       {T("q"), Bind{BindType::Int4List, std::vector<std::int32_t>{1, 2}}, I8(1)},
       true},
      {"in list shifts the positions after it",
       LITE,
       in_statuses({1, 2}),
       "SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND (`jobs`.`status` IN (?, ?))) LIMIT ?",
       {T("q"), I4(1), I4(2), I8(1)},
       false},
      {"empty in list",
       PG,
       in_statuses({}),
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = ANY($2))) LIMIT $3)",
       {T("q"), Bind{BindType::Int4List, std::vector<std::int32_t>{}}, I8(1)},
       true},
      {"empty in list",
       LITE,
       in_statuses({}),
       "SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND (1=0)) LIMIT ?",
       {T("q"), I8(1)},
       false},
      {"not in list",
       PG,
       not_in_ids({"a", "b"}),
       R"(DELETE FROM "workers" WHERE ("workers"."worker_id" != ALL($1)))",
       {Bind{BindType::TextList, std::vector<std::string>{"a", "b"}}},
       true},
      {"not in list",
       LITE,
       not_in_ids({"a", "b"}),
       "DELETE FROM `workers` WHERE (`workers`.`worker_id` NOT IN (?, ?))",
       {T("a"), T("b")},
       false},
      {"empty not in list", LITE, not_in_ids({}), "DELETE FROM `workers` WHERE (1=1)", {}, false},
  };
  for (const Case& c : cases) check(c);
}

// None of these updates is cacheable, in either dialect. SET columns are written without the table
// name, while columns inside expressions and in WHERE are qualified.
TEST(SqlBuilderGolden, Updates) {
  const Case cases[] = {
      {"SET binds before WHERE binds",
       PG,
       update_four_binds,
       R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))",
       {I4(1), I8(50), T("j"), I4(0)},
       false},
      {"relative increment and a NULL value",
       PG,
       retry_increment,
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), )"
       R"("error" = $4 WHERE ("jobs"."id" = $5))",
       {I4(0), I8(7), I4(1), Null(BindType::Text), T("j")},
       false},
      {"optional assignment left out, no WHERE",
       LITE,
       [](SqlDialect d) {
         // The absent resource_health disappears from SET together with its comma and bind. One
         // assignment remains, so rendering succeeds, and without a where() call the update
         // applies to the whole table.
         return Update(workers::table)
             .set(workers::status, text("draining"))
             .set(workers::resource_health, opt_text(std::nullopt))
             .render(d)
             .value();
       },
       "UPDATE `workers` SET `status` = ?",
       {T("draining")},
       false},
      {"conditional value",
       PG,
       [](SqlDialect d) {
         // Binds inside a SET expression are numbered where they appear in the text: the compared
         // cron text is $1, the THEN value $2, and the name in WHERE $3. The ELSE branch is a
         // column, so it takes no number and keeps the stored next_run.
         return Update(periodic_tasks::table)
             .set(periodic_tasks::next_run,
                  case_when(ne(periodic_tasks::cron_expr, text("* * * * *")), int8(60), periodic_tasks::next_run))
             .where(eq(periodic_tasks::name, text("p")))
             .render(d)
             .value();
       },
       R"(UPDATE "periodic_tasks" SET "next_run" = CASE WHEN (("periodic_tasks"."cron_expr" != $1)) THEN ($2) )"
       R"(ELSE ("periodic_tasks"."next_run") END WHERE ("periodic_tasks"."name" = $3))",
       {T("* * * * *"), I8(60), T("p")},
       false},
  };
  for (const Case& c : cases) check(c);
}

// An absent value is not an assignment, so an update made only of absent values has no SET clause
// to write. That must come back as an error, not as broken SQL, and a WHERE condition does not
// change it.
TEST(SqlBuilderGolden, UpdateWithoutAssignmentsFails) {
  for (SqlDialect d : {PG, LITE}) {
    auto r = Update(jobs::table).set(jobs::progress, opt_int4(std::nullopt)).where(eq(jobs::id, text("j"))).render(d);
    // ASSERT is needed here: if rendering had succeeded, the next line would read an error that
    // does not exist.
    ASSERT_FALSE(r.has_value());
    // The full message is compared, so changing its wording or its "storage error" prefix means
    // changing this test too.
    EXPECT_EQ(r.error().display(), "storage error: There are no changes to save. This query cannot be built");
  }
}

// Two helpers treat a missing namespace differently. namespace_filter() turns it into IS NULL and
// so narrows the result to rows without one; namespace_eq_if() adds no condition, so rows of all
// namespaces match. Mixing them up changes which rows are read or deleted.
TEST(SqlBuilderGolden, NamespaceScopings) {
  // The lambdas capture these by reference, which works because check() calls them before the test
  // body ends.
  const std::optional<std::string> ns = "n", none;
  const Case cases[] = {
      {"filter with a namespace",
       PG,
       [&](SqlDialect d) {
         return Delete(queue_state::table).where(namespace_filter(queue_state::namespace_, ns)).render(d);
       },
       R"(DELETE FROM "queue_state" WHERE ("queue_state"."namespace" = $1))",
       {T("n")},
       true},
      {"filter without one sees only rows without one",
       PG,
       [&](SqlDialect d) {
         // No bind is used for the missing namespace: comparing with = NULL would never be true in
         // SQL, so the test has to be IS NULL.
         return Delete(queue_state::table).where(namespace_filter(queue_state::namespace_, none)).render(d);
       },
       R"(DELETE FROM "queue_state" WHERE ("queue_state"."namespace" IS NULL))",
       {},
       true},
      {"optional equality without one adds nothing",
       LITE,
       [&](SqlDialect d) {
         // The empty condition must vanish completely, leaving neither an AND nor an extra pair of
         // parentheses around the job_id test.
         return Select(task_logs::table)
             .columns(task_logs::id)
             .where(eq(task_logs::job_id, text("j")))
             .where(namespace_eq_if(task_logs::namespace_, none))
             .render(d);
       },
       "SELECT `task_logs`.`id` FROM `task_logs` WHERE (`task_logs`.`job_id` = ?)",
       {T("j")},
       true},
      {"optional equality with one",
       LITE,
       [&](SqlDialect d) {
         return Select(task_logs::table)
             .columns(task_logs::id)
             .where(eq(task_logs::job_id, text("j")))
             .where(namespace_eq_if(task_logs::namespace_, ns))
             .render(d);
       },
       "SELECT `task_logs`.`id` FROM `task_logs` WHERE ((`task_logs`.`job_id` = ?) AND (`task_logs`.`namespace` = ?))",
       {T("j"), T("n")},
       true},
  };
  for (const Case& c : cases) check(c);
}

// A name is wrapped in the dialect's quote character, and that character is doubled wherever it
// occurs inside the name. The other dialect's quote passes through unchanged.
TEST(SqlBuilderGolden, IdentifierQuoting) {
  const Case cases[] = {
      {"double quote doubled on PostgreSQL",
       PG,
       [](SqlDialect d) {
         // Both names hold a different quote character, so one column shows both rules: a"b
         // becomes "a""b", while c`d only gets its outer quotes.
         return render(Column{"a\"b", "c`d"}, d);
       },
       R"("a""b"."c`d")",
       {},
       true},
      {"backquote doubled on SQLite",
       LITE,
       [](SqlDialect d) {
         // The same column with the roles reversed: now the backquote in the second name is
         // doubled and the double quote is left as it is.
         return render(Column{"a\"b", "c`d"}, d);
       },
       "`a\"b`.`c``d`",
       {},
       true},
      {"keyword column names are quoted",
       LITE,
       [](SqlDialect d) {
         return render(columns({dashboard_settings::key, dashboard_settings::value}), d);
       },
       "`dashboard_settings`.`key`, `dashboard_settings`.`value`",
       {},
       true},
  };
  for (const Case& c : cases) check(c);
}

// Checks fragments that are not full statements. When rendered alone, a fragment numbers its
// placeholders from $1.
TEST(SqlBuilderGolden, SelectListPieces) {
  // The fragment is stored already built, without a dialect, since the dialect matters only at
  // rendering. That lets one piece be rendered for both.
  struct ListCase {
    const char* name;
    Sql piece;
    std::string pg;
  };
  // Column order is part of the expected text. In the keyset predicate the value 1 is used twice
  // and is bound twice, as $1 and $2. The time-to-live piece compares elapsed time: with 7 as the
  // bound time, a row completed at 2 with a limit of 4 has elapsed, since 7 - 2 = 5 is more than
  // 4.
  const ListCase cases[] = {
      {"17-column dead-letter listing", dead_letter_select_listing(),
       R"("dead_letter"."id", "dead_letter"."original_job_id", "dead_letter"."queue", "dead_letter"."task_name", )"
       R"("dead_letter"."error", "dead_letter"."retry_count", "dead_letter"."failed_at", "dead_letter"."metadata", )"
       R"("dead_letter"."notes", "dead_letter"."priority", "dead_letter"."max_retries", "dead_letter"."timeout_ms", )"
       R"("dead_letter"."result_ttl_ms", "dead_letter"."namespace", "dead_letter"."dlq_retry_count", )"
       R"("dead_letter"."origin_job_id", "dead_letter"."shed")"},
      {"jobs list puts namespace before has_deps", jobs_select_no_blobs(),
       R"("jobs"."id", "jobs"."queue", "jobs"."task_name", "jobs"."status", "jobs"."priority", "jobs"."created_at", )"
       R"("jobs"."scheduled_at", "jobs"."started_at", "jobs"."completed_at", "jobs"."retry_count", )"
       R"("jobs"."max_retries", "jobs"."error", "jobs"."timeout_ms", "jobs"."unique_key", "jobs"."progress", )"
       R"("jobs"."metadata", "jobs"."notes", "jobs"."cancel_requested", "jobs"."expires_at", "jobs"."result_ttl_ms", )"
       R"("jobs"."namespace", "jobs"."has_deps", "jobs"."debounce_key", "jobs"."enqueued_by")"},
      {"count of rows and min", topic_messages_select_count_min_created(),
       R"(COUNT(*), min("topic_messages"."created_at"))"},
      {"count per message", topic_deliveries_select_message_count(), R"("topic_deliveries"."message_id", COUNT(*))"},
      {"time to live elapsed", archived_jobs_ttl_elapsed(7),
       R"((($1 - "archived_jobs"."completed_at") > "archived_jobs"."result_ttl_ms"))"},
      {"run deadline comparison", lt(jobs_run_deadline_expr(), int8(5)),
       R"((("jobs"."started_at" + "jobs"."timeout_ms") < $1))"},
      {"keyset order", order_archived_jobs_by_finished_at_id_desc(),
       R"(COALESCE("archived_jobs"."completed_at", "archived_jobs"."created_at") DESC, "archived_jobs"."id" DESC)"},
      {"like", jobs_error_like(like_contains_pattern("a_b")), R"(("jobs"."error" LIKE $1))"},
      {"keyset predicate",
       or_(lt(jobs::created_at, int8(1)), and_(eq(jobs::created_at, int8(1)), lt(jobs::id, text("x")))),
       R"((("jobs"."created_at" < $1) OR (("jobs"."created_at" = $2) AND ("jobs"."id" < $3))))"},
      {"nested pair", paren(eq(job_dependencies::job_id, text("j"))), R"((("job_dependencies"."job_id" = $1)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.piece.empty());
    EXPECT_EQ(render(c.piece, PG).sql, c.pg);
    // For SQLite the exact text is not compared, only that no double quote is left, which would
    // mean a name was quoted for the wrong dialect.
    EXPECT_EQ(render(c.piece, LITE).sql.find('"'), std::string::npos);
  }
  // The loop above compares text only, so the bound pattern is checked here: a_b gets a percent
  // sign at each end and the underscore stays as it was.
  EXPECT_EQ(render(jobs_error_like(like_contains_pattern("a_b")), PG).binds, std::vector<Bind>{T("%a_b%")});
}

}  // namespace
}  // namespace tarvok::sql

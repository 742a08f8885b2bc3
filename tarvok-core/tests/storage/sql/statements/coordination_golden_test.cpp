// Golden texts and bind lists of the coordination statements (workers, execution claims, locks,
// periodic tasks, paused queues, settings, token buckets) in both dialects. A case gives the
// PostgreSQL text; where the SQLite text is the same statement with backquotes and ? placeholders
// it is derived, otherwise the case spells it out.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"

namespace tarvok::sql {
namespace {

// Each builder that takes a dialect is called once with each of these by check(), so a case needs
// one lambda rather than one per dialect.
constexpr SqlDialect PG = SqlDialect::Postgres;
constexpr SqlDialect LITE = SqlDialect::Sqlite;

using golden::B;
using golden::I4;
using golden::I8;
using golden::Null;
using golden::ok;
using golden::T;
// Makes a bind tagged Double. Tag and value both count when bind lists are compared, so F8(10)
// differs from I8(10). Comparing doubles for equality is sound here because 2.5, 10 and 0.5 are
// exact in binary.
Bind F8(double v) {
  return Bind{BindType::Double, v};
}
using Binds = std::vector<Bind>;
// An empty optional stands for "no namespace". What that renders to depends on the statement: IS
// NULL in most conditions, DEFAULT or a dropped column on insert, and no condition at all in
// select_periodic_tasks_due.
const std::optional<std::string> kNoNs;
const std::optional<std::string> kAcme = "acme";

// One golden expectation, filled by position in the tables below. The optional fields come last,
// so a case stops at the first one it does not need, while a case that sets a flag must first pass
// std::nullopt for both SQLite fields. Reordering the members would silently shift those values.
struct Case {
  const char* name;
  // Receives the dialect to render. Builders that exist for one dialect take none, so their
  // lambdas ignore the argument and depend on pg_only or sqlite_only to skip the other run.
  std::function<Rendered(SqlDialect)> build;
  // Serves twice: as the exact PostgreSQL expectation and, where sqlite_sql is unset, as the
  // source from which golden::sqlite_text derives the SQLite one.
  std::string pg_sql;
  // Expected binds in placeholder order, $1 first. The SQLite run is held to the same list unless
  // sqlite_binds is set.
  Binds pg_binds;
  // Set where the SQLite rendering differs beyond quoting and placeholders.
  std::optional<std::string> sqlite_sql = std::nullopt;
  // Unset and empty mean different things. Unset falls back to pg_binds, while Binds{} demands no
  // binds at all, as for an empty IN list, where PostgreSQL still binds one empty array.
  std::optional<Binds> sqlite_binds = std::nullopt;
  // Skips the SQLite run. It is needed for the _pg builders, which return PostgreSQL text whatever
  // dialect is asked for.
  bool pg_only = false;
  // Skips the PostgreSQL run, leaving pg_sql and pg_binds uncompared. Setting it together with
  // pg_only would make a case that checks nothing.
  bool sqlite_only = false;
};

// Renders a case in each dialect it applies to and compares text and binds exactly, blanks
// included. The checks are EXPECTs, so a mismatch is reported and the remaining checks and cases
// still run.
void check(const Case& c) {
  // Every case fails on the same source lines, so the name added here is what tells which case a
  // failure belongs to. It stays in force until check() returns.
  SCOPED_TRACE(c.name);
  if (!c.sqlite_only) {
    Rendered r = c.build(PG);
    EXPECT_EQ(r.sql, c.pg_sql) << "[pg]";
    // Compared in printed form as well as by value, so a mismatch shows both lists as debug_binds
    // writes them; the value comparison follows separately.
    EXPECT_EQ(debug_binds(r.binds), debug_binds(c.pg_binds)) << "[pg]";
    EXPECT_EQ(r.binds, c.pg_binds) << "[pg]";
  }
  if (!c.pg_only) {
    Rendered r = c.build(LITE);
    // value_or evaluates its argument first, so sqlite_text runs on pg_sql even for a case that
    // spells out its own SQLite text. It therefore has to cope with every pg_sql in the tables,
    // including those whose result is thrown away.
    EXPECT_EQ(r.sql, c.sqlite_sql.value_or(golden::sqlite_text(c.pg_sql))) << "[sqlite]";
    // Tests whether a list was given, not whether it has elements, so an explicit Binds{} is
    // honoured. Both branches are lvalues of the case, so the reference binds to one of them
    // without a copy.
    const Binds& want = c.sqlite_binds ? *c.sqlite_binds : c.pg_binds;
    EXPECT_EQ(debug_binds(r.binds), debug_binds(want)) << "[sqlite]";
    EXPECT_EQ(r.binds, want) << "[sqlite]";
  }
}

// "t"."a", "t"."b", ...
std::string qualified(const std::string& table, std::initializer_list<const char*> cols) {
  // Builds the list in PostgreSQL quoting only; expectations made with it reach SQLite through the
  // derivation in check(). The order of cols is the expected SELECT order, so moving a name here
  // changes the golden text.
  std::string s;
  for (const char* c : cols) {
    // The separator goes before each column but the first, which leaves no comma to trim at the
    // end. An empty column list gives an empty string.
    if (!s.empty()) s += ", ";
    s += "\"" + table + "\".\"" + c + "\"";
  }
  return s;
}

// ---- workers -----------------------------------------------------------------------------------

WorkerRow full_worker() {
  // Sets all sixteen values, by position and in column order. No two are alike, so a builder that
  // swapped two columns' binds would produce a list that differs from the expected one.
  return WorkerRow{"w1",
                   100,
                   "default,emails",
                   "active",
                   "{\"t\":1}",
                   "{\"gpu\":1}",
                   "{\"gpu\":\"ok\"}",
                   4,
                   90,
                   "box",
                   4242,
                   "thread",
                   "py",
                   "1.2",
                   "fp",
                   "acme"};
}

// Lists the expected binds for one pass over the worker columns. An unset optional adds nothing,
// because DEFAULT and a dropped column both take no placeholder. That gives 16 binds for
// full_worker(), 15 without the hostname and 5 when only the fixed values are present.
Binds worker_binds(const WorkerRow& w) {
  // These four, together with threads further down, are bound without a condition. The pushes that
  // follow have to stay in column order, since a bind's place in the list is its placeholder
  // number.
  Binds b{T(w.worker_id), I8(w.last_heartbeat), T(w.queues), T(w.status)};
  if (w.tags) b.push_back(T(*w.tags));
  if (w.resources) b.push_back(T(*w.resources));
  if (w.resource_health) b.push_back(T(*w.resource_health));
  // threads has no condition although its neighbours do. It is a 32-bit bind like pid, whereas
  // last_heartbeat and started_at are 64-bit, and a wrong width fails the comparison.
  b.push_back(I4(w.threads));
  if (w.started_at) b.push_back(I8(*w.started_at));
  if (w.hostname) b.push_back(T(*w.hostname));
  if (w.pid) b.push_back(I4(*w.pid));
  // Walks the remaining optional text columns through pointers, so no string is copied. The order
  // written here is the bind order. All entries must have the same type, or the pointer type of
  // the list could not be deduced.
  for (const auto* o : {&w.pool_type, &w.sdk, &w.sdk_version, &w.registry_fingerprint, &w.namespace_}) {
    // The first dereference reaches the optional and tests it; the second reaches the string
    // inside.
    if (*o) b.push_back(T(**o));
  }
  return b;
}

// An upsert binds its values once for the VALUES tuple and again for the DO UPDATE assignments, so
// the expected list is one pass repeated: 16 binds become 32, and 5 become 10.
Binds twice(Binds b) {
  Binds out = b;
  // Reads from b, not from out: inserting a vector's own range into itself is undefined, as growth
  // may invalidate the iterators being read.
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// PostgreSQL names all sixteen columns whatever is set and writes DEFAULT in the tuple for the
// unset ones. SQLite accepts no DEFAULT inside VALUES, so there the column itself is left out,
// which is why the upsert cases spell out their SQLite text.
const std::string kWorkerInsertPg =
    "INSERT INTO \"workers\" (\"worker_id\", \"last_heartbeat\", \"queues\", \"status\", \"tags\", \"resources\", "
    "\"resource_health\", \"threads\", \"started_at\", \"hostname\", \"pid\", \"pool_type\", \"sdk\", \"sdk_version\", "
    "\"registry_fingerprint\", \"namespace\") VALUES ";

// Pins the statements on the workers table. The upserts take up most of it because an unset value
// changes the tuple, the assignments and every later placeholder number together.
TEST(CoordinationGolden, Workers) {
  // A single gap in the middle of the row shows the renumbering. The hostname would have been $10,
  // so pid moves up from $11 to $10 and the assignments start at $16 instead of $17. With no
  // hostname assignment, a conflicting row keeps the hostname it already has.
  WorkerRow no_host = full_worker();
  no_host.hostname.reset();
  // Every optional is unset, so five values remain: $1-$5 in the tuple and $6-$10 in the
  // assignments.
  WorkerRow bare{"w1", 100, "default", "active", {}, {}, {}, 2, {}, {}, {}, {}, {}, {}, {}, {}};
  // All sixteen columns in table order. The expected SELECTs name each one, so a column added to
  // the row has to be added here as well.
  const std::string worker_cols =
      qualified("workers", {"worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health",
                            "threads", "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version",
                            "registry_fingerprint", "namespace"});
  // The heartbeat update differs from the upsert over missing data: without health it binds a
  // typed NULL and so clears the stored value, where the upsert leaves it alone. Stale is
  // last_heartbeat < cutoff and live is >=, so with a cutoff of 70 a worker at exactly 70 is live
  // and no heartbeat counts as both. Binds follow the text, SET values before WHERE values, and
  // LIMIT is itself a bind.
  const Case cases[] = {
      {"upsert_workers, every value present: tuple $1-$16, assignments $17-$32",
       [](SqlDialect d) { return upsert_workers(d, full_worker()); },
       kWorkerInsertPg +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) ON CONFLICT (\"worker_id\") DO "
           "UPDATE SET \"worker_id\" = $17, \"last_heartbeat\" = $18, \"queues\" = $19, \"status\" = $20, \"tags\" = "
           "$21, \"resources\" = $22, \"resource_health\" = $23, \"threads\" = $24, \"started_at\" = $25, "
           "\"hostname\" = $26, \"pid\" = $27, \"pool_type\" = $28, \"sdk\" = $29, \"sdk_version\" = $30, "
           "\"registry_fingerprint\" = $31, \"namespace\" = $32",
       twice(worker_binds(full_worker())),
       "INSERT INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `tags`, `resources`, "
       "`resource_health`, `threads`, `started_at`, `hostname`, `pid`, `pool_type`, `sdk`, `sdk_version`, "
       "`registry_fingerprint`, `namespace`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
       "(`worker_id`) DO UPDATE SET `worker_id` = ?, `last_heartbeat` = ?, `queues` = ?, `status` = ?, `tags` = ?, "
       "`resources` = ?, `resource_health` = ?, `threads` = ?, `started_at` = ?, `hostname` = ?, `pid` = ?, "
       "`pool_type` = ?, `sdk` = ?, `sdk_version` = ?, `registry_fingerprint` = ?, `namespace` = ?",
       twice(worker_binds(full_worker()))},
      {"upsert_workers without hostname: DEFAULT in the tuple, no hostname assignment, $1-$15 then $16-$30",
       [no_host](SqlDialect d) { return upsert_workers(d, no_host); },
       kWorkerInsertPg +
           "($1, $2, $3, $4, $5, $6, $7, $8, $9, DEFAULT, $10, $11, $12, $13, $14, $15) ON CONFLICT (\"worker_id\") "
           "DO UPDATE SET \"worker_id\" = $16, \"last_heartbeat\" = $17, \"queues\" = $18, \"status\" = $19, "
           "\"tags\" = $20, \"resources\" = $21, \"resource_health\" = $22, \"threads\" = $23, \"started_at\" = "
           "$24, \"pid\" = $25, \"pool_type\" = $26, \"sdk\" = $27, \"sdk_version\" = $28, "
           "\"registry_fingerprint\" = $29, \"namespace\" = $30",
       twice(worker_binds(no_host)),
       "INSERT INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `tags`, `resources`, "
       "`resource_health`, `threads`, `started_at`, `pid`, `pool_type`, `sdk`, `sdk_version`, "
       "`registry_fingerprint`, `namespace`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
       "(`worker_id`) DO UPDATE SET `worker_id` = ?, `last_heartbeat` = ?, `queues` = ?, `status` = ?, `tags` = ?, "
       "`resources` = ?, `resource_health` = ?, `threads` = ?, `started_at` = ?, `pid` = ?, `pool_type` = ?, "
       "`sdk` = ?, `sdk_version` = ?, `registry_fingerprint` = ?, `namespace` = ?",
       twice(worker_binds(no_host))},
      {"upsert_workers with only the fixed values: five assignments remain",
       [bare](SqlDialect d) { return upsert_workers(d, bare); },
       kWorkerInsertPg +
           "($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, "
           "DEFAULT, DEFAULT) ON CONFLICT (\"worker_id\") DO UPDATE SET \"worker_id\" = $6, \"last_heartbeat\" = $7, "
           "\"queues\" = $8, \"status\" = $9, \"threads\" = $10",
       twice(worker_binds(bare)),
       "INSERT INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `threads`) VALUES (?, ?, ?, ?, ?) "
       "ON CONFLICT (`worker_id`) DO UPDATE SET `worker_id` = ?, `last_heartbeat` = ?, `queues` = ?, `status` = ?, "
       "`threads` = ?",
       twice(worker_binds(bare))},
      {"update_workers_heartbeat",
       [](SqlDialect d) { return ok(update_workers_heartbeat(d, "w1", 100, std::string("{\"gpu\":\"ok\"}"))); },
       "UPDATE \"workers\" SET \"last_heartbeat\" = $1, \"resource_health\" = $2 WHERE (\"workers\".\"worker_id\" = "
       "$3)",
       {I8(100), T("{\"gpu\":\"ok\"}"), T("w1")}},
      {"update_workers_heartbeat without health binds NULL",
       [](SqlDialect d) { return ok(update_workers_heartbeat(d, "w1", 100, std::nullopt)); },
       "UPDATE \"workers\" SET \"last_heartbeat\" = $1, \"resource_health\" = $2 WHERE (\"workers\".\"worker_id\" = "
       "$3)",
       {I8(100), Null(BindType::Text), T("w1")}},
      {"update_workers_status",
       [](SqlDialect d) { return ok(update_workers_status(d, "w1", "active")); },
       "UPDATE \"workers\" SET \"status\" = $1 WHERE (\"workers\".\"worker_id\" = $2)",
       {T("active"), T("w1")}},
      {"update_workers_status_filtered with a namespace",
       [](SqlDialect d) { return ok(update_workers_status_filtered(d, "w1", "draining", kAcme)); },
       "UPDATE \"workers\" SET \"status\" = $1 WHERE ((\"workers\".\"worker_id\" = $2) AND (\"workers\".\"namespace\" "
       "= $3))",
       {T("draining"), T("w1"), T("acme")}},
      {"update_workers_status_filtered without a namespace",
       [](SqlDialect d) { return ok(update_workers_status_filtered(d, "w1", "draining", kNoNs)); },
       "UPDATE \"workers\" SET \"status\" = $1 WHERE ((\"workers\".\"worker_id\" = $2) AND (\"workers\".\"namespace\" "
       "IS NULL))",
       {T("draining"), T("w1")}},
      {"delete_workers_by_id",
       [](SqlDialect d) { return delete_workers_by_id(d, "w1"); },
       "DELETE FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1)",
       {T("w1")}},
      {"delete_workers_stale",
       [](SqlDialect d) {
         // PostgreSQL passes the ids as one array, two binds in all, and its text is the same for
         // any list length. SQLite expands the list to one ? per id, three binds here. The cutoff
         // is tested besides the ids, so a listed worker whose heartbeat has reached 70 is kept.
         return delete_workers_stale(d, {"a", "b"}, 70);
       },
       "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = ANY($1)) AND (\"workers\".\"last_heartbeat\" < "
       "$2))",
       {golden::Texts({"a", "b"}), I8(70)},
       "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?)) AND (`workers`.`last_heartbeat` < ?))",
       Binds{T("a"), T("b"), I8(70)}},
      {"select_worker_status",
       [](SqlDialect d) { return select_worker_status(d, "w1"); },
       "SELECT \"workers\".\"status\" FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1) LIMIT $2",
       {T("w1"), I8(1)}},
      {"select_stale_worker_ids",
       [](SqlDialect d) { return select_stale_worker_ids(d, 70); },
       "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" < $1)",
       {I8(70)}},
      {"select_live_worker_ids",
       [](SqlDialect d) { return select_live_worker_ids(d, 70); },
       "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" >= $1)",
       {I8(70)}},
      {"select_workers_in_namespace without one",
       [](SqlDialect d) { return select_workers_in_namespace(d, kNoNs); },
       "SELECT " + worker_cols + " FROM \"workers\" WHERE (\"workers\".\"namespace\" IS NULL)",
       {}},
      {"select_workers_in_namespace acme",
       [](SqlDialect d) { return select_workers_in_namespace(d, kAcme); },
       "SELECT " + worker_cols + " FROM \"workers\" WHERE (\"workers\".\"namespace\" = $1)",
       {T("acme")}},
  };
  for (const Case& c : cases) check(c);
}

// ---- execution_claims --------------------------------------------------------------------------

TEST(CoordinationGolden, ExecutionClaims) {
  // The bare column list of the PostgreSQL inserts, naming epoch even when the row has none and
  // the tuple says DEFAULT.
  const std::string claim_cols = "(\"job_id\", \"worker_id\", \"claimed_at\", \"epoch\")";
  // The stale delete needs both halves of its condition. With 10 and 20, a claim made at 9 goes if
  // it has no settle deadline or one below 20, but stays with a deadline of 25; a claim made at 10
  // stays in any case. For an empty worker list, NOT ((1=0)) is true, so SQLite returns every
  // claim, just as PostgreSQL does with an empty array. The double blank after WHERE belongs to
  // the expected text.
  const Case cases[] = {
      {"insert_execution_claims with an epoch",
       [](SqlDialect d) {
         // claimed_at and epoch are both 64-bit, so the differing 10 and 77 are what would reveal
         // the two being swapped.
         return insert_execution_claims(d, ExecutionClaimRow{"j1", "w1", 10, 77});
       },
       "INSERT INTO \"execution_claims\" " + claim_cols + " VALUES ($1, $2, $3, $4)",
       {T("j1"), T("w1"), I8(10), I8(77)}},
      {"insert_execution_claims restoring a claim without an epoch",
       [](SqlDialect d) {
         // Without an epoch PostgreSQL writes DEFAULT and SQLite drops the column. Both then bind
         // the same three values, so only the SQLite text is given and the binds are shared.
         return insert_execution_claims(d, ExecutionClaimRow{"j1", "w1", 10, std::nullopt});
       },
       "INSERT INTO \"execution_claims\" " + claim_cols + " VALUES ($1, $2, $3, DEFAULT)",
       {T("j1"), T("w1"), I8(10)},
       "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?)"},
      {"insert_execution_claims_if_absent_pg",
       [](SqlDialect) {
         // A job that is already claimed keeps its present claim: the conflict on job_id makes the
         // insert do nothing rather than fail or overwrite the owner.
         return insert_execution_claims_if_absent_pg(ExecutionClaimRow{"j1", "w1", 10, 77});
       },
       "INSERT INTO \"execution_claims\" " + claim_cols +
           " VALUES ($1, $2, $3, $4) ON CONFLICT (\"job_id\") DO NOTHING",
       {T("j1"), T("w1"), I8(10), I8(77)},
       std::nullopt,
       std::nullopt,
       true},
      {"insert_execution_claims_batch_pg, two rows",
       [](SqlDialect) {
         // Binds run row by row, $1-$4 for j1 and $5-$8 for j2. RETURNING after DO NOTHING yields
         // only the rows really inserted, which lets a caller see which jobs it won. Since VALUES
         // cannot be empty, the case without rows expects a SELECT that matches nothing, so there
         // is still a valid statement to run.
         const ExecutionClaimRow rows[] = {{"j1", "w1", 10, 1}, {"j2", "w1", 10, 2}};
         return insert_execution_claims_batch_pg(rows);
       },
       "INSERT INTO \"execution_claims\" " + claim_cols +
           " VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) ON CONFLICT (\"job_id\") DO NOTHING RETURNING "
           "\"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\"",
       {T("j1"), T("w1"), I8(10), I8(1), T("j2"), T("w1"), I8(10), I8(2)},
       std::nullopt,
       std::nullopt,
       true},
      {"insert_execution_claims_batch_pg, no rows",
       [](SqlDialect) { return insert_execution_claims_batch_pg(std::span<const ExecutionClaimRow>{}); },
       "SELECT 1 FROM \"execution_claims\" WHERE 1=0",
       {},
       std::nullopt,
       std::nullopt,
       true},
      {"delete_execution_claims_by_job",
       [](SqlDialect d) { return delete_execution_claims_by_job(d, "j1"); },
       "DELETE FROM \"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = $1)",
       {T("j1")}},
      {"delete_execution_claims_by_job_grouped",
       [](SqlDialect d) { return delete_execution_claims_by_job_grouped(d, "j1"); },
       "DELETE FROM \"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = $1)",
       {T("j1")}},
      {"delete_execution_claims_stale",
       [](SqlDialect d) { return delete_execution_claims_stale(d, 10, 20); },
       "DELETE FROM \"execution_claims\" WHERE ((\"execution_claims\".\"claimed_at\" < $1) AND "
       "((\"execution_claims\".\"settle_deadline_ms\" IS NULL) OR (\"execution_claims\".\"settle_deadline_ms\" < "
       "$2)))",
       {I8(10), I8(20)}},
      {"select_claimed_job_ids_in",
       [](SqlDialect d) {
         // The same split as in the other list conditions: one array bind on PostgreSQL, one bind
         // per id on SQLite. With no ids SQLite gets the constant false condition 1=0 and no
         // binds, whereas PostgreSQL keeps its text and binds an empty array.
         return select_claimed_job_ids_in(d, {"j1", "j2"});
       },
       "SELECT \"execution_claims\".\"job_id\" FROM \"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = "
       "ANY($1))",
       {golden::Texts({"j1", "j2"})},
       "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (`execution_claims`.`job_id` IN (?, ?))",
       Binds{T("j1"), T("j2")}},
      {"select_claimed_job_ids_in, empty list",
       [](SqlDialect d) { return select_claimed_job_ids_in(d, {}); },
       "SELECT \"execution_claims\".\"job_id\" FROM \"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = "
       "ANY($1))",
       {golden::Texts({})},
       "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (1=0)",
       Binds{}},
      {"select_claim_deadlines_in",
       [](SqlDialect d) { return select_claim_deadlines_in(d, {"j1"}); },
       "SELECT \"execution_claims\".\"job_id\", \"execution_claims\".\"settle_deadline_ms\" FROM "
       "\"execution_claims\" WHERE ((\"execution_claims\".\"job_id\" = ANY($1)) AND "
       "(\"execution_claims\".\"settle_deadline_ms\" IS NOT NULL))",
       {golden::Texts({"j1"})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`settle_deadline_ms` FROM `execution_claims` WHERE "
       "((`execution_claims`.`job_id` IN (?)) AND (`execution_claims`.`settle_deadline_ms` IS NOT NULL))",
       Binds{T("j1")}},
      {"select_claims_not_by_workers: two blanks between WHERE and NOT",
       [](SqlDialect d) { return select_claims_not_by_workers(d, {"w1"}); },
       "SELECT \"execution_claims\".\"job_id\", \"execution_claims\".\"worker_id\" FROM \"execution_claims\" WHERE  "
       "NOT ((\"execution_claims\".\"worker_id\" = ANY($1)))",
       {golden::Texts({"w1"})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  NOT "
       "((`execution_claims`.`worker_id` IN (?)))",
       Binds{T("w1")}},
      {"select_claims_not_by_workers, empty list",
       [](SqlDialect d) { return select_claims_not_by_workers(d, {}); },
       "SELECT \"execution_claims\".\"job_id\", \"execution_claims\".\"worker_id\" FROM \"execution_claims\" WHERE  "
       "NOT ((\"execution_claims\".\"worker_id\" = ANY($1)))",
       {golden::Texts({})},
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  NOT "
       "((1=0))",
       Binds{}},
      {"select_claim_owner_by_job",
       [](SqlDialect d) { return select_claim_owner_by_job(d, "j1"); },
       "SELECT \"execution_claims\".\"worker_id\", \"execution_claims\".\"epoch\" FROM \"execution_claims\" WHERE "
       "(\"execution_claims\".\"job_id\" = $1) LIMIT $2",
       {T("j1"), I8(1)}},
  };
  for (const Case& c : cases) check(c);
}

// Checks how a long claim list is cut into statements. At four binds a row, 5000 rows take 20000
// parameters, well below the 65535 that PostgreSQL accepts in one statement.
TEST(CoordinationGolden, ClaimBatchesSplitAtFiveThousandRows) {
  std::vector<ExecutionClaimRow> claims;
  // 12000 rows give two full batches and a shorter last one. The job id carries the row's index,
  // so the first bind of a statement tells where its batch began.
  for (int i = 0; i < 12000; ++i) claims.push_back({"j" + std::to_string(i), "w1", 10, i});
  std::vector<Rendered> statements = insert_execution_claims_batches_pg(claims);
  // An ASSERT, because the loop below indexes three statements and would read past the end if
  // fewer came back.
  ASSERT_EQ(statements.size(), 3u);
  const std::size_t rows[] = {5000, 5000, 2000};
  for (std::size_t s = 0; s < 3; ++s) {
    // Four binds per row: 20000, 20000 and 8000.
    EXPECT_EQ(statements[s].binds.size(), rows[s] * 4) << "statement " << s;
    // Each statement numbers its own placeholders from $1 and starts where the previous stopped.
    EXPECT_EQ(statements[s].binds.front(), T("j" + std::to_string(s * 5000)));
    // Finds the last placeholder together with the clause after it, such as $8000) ON CONFLICT in
    // the third statement. The leading $ matters: numbering that ran on across statements would
    // end in $48000 there, which this search does not match.
    EXPECT_NE(statements[s].sql.find("$" + std::to_string(rows[s] * 4) + ") ON CONFLICT"), std::string::npos);
  }
  // No claims means no statements at all, unlike the single-batch builder, which answers an empty
  // list with a SELECT that returns no rows.
  EXPECT_TRUE(insert_execution_claims_batches_pg({}).empty());
}

// ---- distributed_locks -------------------------------------------------------------------------

TEST(CoordinationGolden, DistributedLocks) {
  // Extending and releasing a lock test the owner as well as the name, so a worker that no longer
  // holds the lock changes no row. Expiry is inclusive: with 60 given, a lock whose expires_at is
  // 60 is deleted.
  const Case cases[] = {
      {"insert_distributed_locks",
       [](SqlDialect d) {
         // The dialects act differently when the name is taken. PostgreSQL leaves the present row
         // alone, so the affected row count tells whether the lock was gained. SQLite's REPLACE
         // puts the new row in place of the old one whoever owned it, so the caller must have
         // settled beforehand that the lock is free.
         return insert_distributed_locks(d, DistributedLockRow{"leader", "w1", 10, 40});
       },
       "INSERT INTO \"distributed_locks\" (\"lock_name\", \"owner_id\", \"acquired_at\", \"expires_at\") VALUES ($1, "
       "$2, $3, $4) ON CONFLICT (\"lock_name\") DO NOTHING",
       {T("leader"), T("w1"), I8(10), I8(40)},
       "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, `expires_at`) VALUES (?, ?, ?, ?)"},
      {"update_distributed_locks_owner_pg",
       [](SqlDialect) {
         // The condition is the lock name alone, with no test of the former owner or expiry, so
         // whether the lock may be taken over has to be decided before this runs. The name is the
         // first member of the row but the last bind, as WHERE follows SET.
         return ok(update_distributed_locks_owner_pg(DistributedLockRow{"leader", "w2", 50, 80}));
       },
       "UPDATE \"distributed_locks\" SET \"owner_id\" = $1, \"acquired_at\" = $2, \"expires_at\" = $3 WHERE "
       "(\"distributed_locks\".\"lock_name\" = $4)",
       {T("w2"), I8(50), I8(80), T("leader")},
       std::nullopt,
       std::nullopt,
       true},
      {"update_distributed_locks_expiry",
       [](SqlDialect d) { return ok(update_distributed_locks_expiry(d, "leader", "w1", 90)); },
       "UPDATE \"distributed_locks\" SET \"expires_at\" = $1 WHERE ((\"distributed_locks\".\"lock_name\" = $2) AND "
       "(\"distributed_locks\".\"owner_id\" = $3))",
       {I8(90), T("leader"), T("w1")}},
      {"delete_distributed_locks_owned",
       [](SqlDialect d) { return delete_distributed_locks_owned(d, "leader", "w1"); },
       "DELETE FROM \"distributed_locks\" WHERE ((\"distributed_locks\".\"lock_name\" = $1) AND "
       "(\"distributed_locks\".\"owner_id\" = $2))",
       {T("leader"), T("w1")}},
      {"delete_distributed_locks_expired",
       [](SqlDialect d) { return delete_distributed_locks_expired(d, 60); },
       "DELETE FROM \"distributed_locks\" WHERE (\"distributed_locks\".\"expires_at\" <= $1)",
       {I8(60)}},
      {"select_lock_by_name",
       [](SqlDialect d) { return select_lock_by_name(d, "leader"); },
       "SELECT " + qualified("distributed_locks", {"lock_name", "owner_id", "acquired_at", "expires_at"}) +
           " FROM \"distributed_locks\" WHERE (\"distributed_locks\".\"lock_name\" = $1) LIMIT $2",
       {T("leader"), I8(1)}},
  };
  for (const Case& c : cases) check(c);
}

// ---- periodic_tasks ----------------------------------------------------------------------------

PeriodicEntry entry(std::optional<std::string> tz, std::optional<std::string> ns) {
  // kwargs is never set here, so the cases expect DEFAULT for it on insert and a NULL of type
  // Bytes on update.
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "report";
  e.cron_expr = "0 3 * * *";
  e.args = std::vector<std::uint8_t>{1, 2};
  e.queue = "default";
  // Bound on insert only. The definition update does not assign enabled, so redefining a task that
  // was switched off leaves it off.
  e.enabled = true;
  // An insert stores this value as it is. The definition update stores it only when the schedule
  // changed, through the CASE in its SET list.
  e.next_run = 5000;
  e.timezone = std::move(tz);
  e.namespace_ = std::move(ns);
  return e;
}

// Pins the statements on periodic_tasks, where a task is addressed by namespace and name together.
// A missing namespace has to become IS NULL there, because comparing with = NULL matches no row.
TEST(CoordinationGolden, PeriodicTasks) {
  // Eleven columns, one more than the inserts name: last_run is read here but left out when a task
  // is created, so a new row starts with that column's default.
  const std::string cols = qualified("periodic_tasks", {"name", "task_name", "cron_expr", "args", "kwargs", "queue",
                                                        "enabled", "last_run", "next_run", "timezone", "namespace"});
  const std::string insert_head =
      "INSERT INTO \"periodic_tasks\" (\"name\", \"task_name\", \"cron_expr\", \"args\", \"kwargs\", \"queue\", "
      "\"enabled\", \"next_run\", \"timezone\", \"namespace\") VALUES ";
  // Assigns $1-$6 in every case and leaves the CASE open for each case to finish from $7. Columns
  // read on the right side of SET hold the values from before the update, so the CASE compares the
  // stored cron_expr and timezone with the new ones although the same statement assigns both.
  const std::string definition_set =
      "UPDATE \"periodic_tasks\" SET \"task_name\" = $1, \"cron_expr\" = $2, \"args\" = $3, \"kwargs\" = $4, "
      "\"queue\" = $5, \"timezone\" = $6, \"next_run\" = CASE WHEN ";
  // Without a timezone and a namespace, two comparisons turn into IS NOT NULL and IS NULL, which
  // take no placeholder, so the definition update falls from eleven placeholders to nine.
  PeriodicEntry bare = entry(std::nullopt, std::nullopt);
  // entry() always fills args, so the case without them has to clear it. The update then binds a
  // NULL tagged Bytes, while the missing timezone is a NULL tagged Text.
  bare.args.reset();
  // The IS NULL test beside timezone != $8 is needed because comparing NULL with != gives NULL,
  // not true; without it, going from no timezone to Europe/Paris would keep the old next_run. The
  // guarded run-time update also requires next_run to equal the value read before, 5000 here, so
  // of two schedulers holding that value the second finds 9000 and changes nothing. Without a
  // namespace the due query covers tasks of all namespaces, while select_periodic_tasks returns
  // only those having none.
  const Case cases[] = {
      {"insert_periodic_tasks without args, kwargs, timezone and namespace",
       [bare](SqlDialect d) { return insert_periodic_tasks(d, bare); },
       insert_head + "($1, $2, $3, DEFAULT, DEFAULT, $4, $5, $6, DEFAULT, DEFAULT)",
       {T("nightly"), T("report"), T("0 3 * * *"), T("default"), B(true), I8(5000)},
       "INSERT INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `queue`, `enabled`, `next_run`) VALUES (?, "
       "?, ?, ?, ?, ?)"},
      {"insert_periodic_tasks with args, timezone and namespace",
       [](SqlDialect d) { return insert_periodic_tasks(d, entry("Europe/Paris", "acme")); },
       insert_head + "($1, $2, $3, $4, DEFAULT, $5, $6, $7, $8, $9)",
       {T("nightly"), T("report"), T("0 3 * * *"), golden::Blob({1, 2}), T("default"), B(true), I8(5000),
        T("Europe/Paris"), T("acme")},
       "INSERT INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `args`, `queue`, `enabled`, `next_run`, "
       "`timezone`, `namespace`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"update_periodic_tasks_definition with a timezone and a namespace: eleven placeholders",
       [](SqlDialect d) { return ok(update_periodic_tasks_definition(d, entry("Europe/Paris", "acme"))); },
       definition_set +
           "((((\"periodic_tasks\".\"cron_expr\" != $7) OR (\"periodic_tasks\".\"timezone\" IS NULL)) OR "
           "(\"periodic_tasks\".\"timezone\" != $8))) THEN ($9) ELSE (\"periodic_tasks\".\"next_run\") END WHERE "
           "((\"periodic_tasks\".\"namespace\" = $10) AND (\"periodic_tasks\".\"name\" = $11))",
       {T("report"), T("0 3 * * *"), golden::Blob({1, 2}), Null(BindType::Bytes), T("default"), T("Europe/Paris"),
        T("0 3 * * *"), T("Europe/Paris"), I8(5000), T("acme"), T("nightly")}},
      {"update_periodic_tasks_definition without timezone or namespace: nine placeholders",
       [bare](SqlDialect d) { return ok(update_periodic_tasks_definition(d, bare)); },
       definition_set +
           "(((\"periodic_tasks\".\"cron_expr\" != $7) OR (\"periodic_tasks\".\"timezone\" IS NOT NULL))) THEN ($8) "
           "ELSE (\"periodic_tasks\".\"next_run\") END WHERE ((\"periodic_tasks\".\"namespace\" IS NULL) AND "
           "(\"periodic_tasks\".\"name\" = $9))",
       {T("report"), T("0 3 * * *"), Null(BindType::Bytes), Null(BindType::Bytes), T("default"), Null(BindType::Text),
        T("0 3 * * *"), I8(5000), T("nightly")}},
      {"update_periodic_tasks_enabled",
       [](SqlDialect d) { return ok(update_periodic_tasks_enabled(d, kAcme, "nightly", false)); },
       "UPDATE \"periodic_tasks\" SET \"enabled\" = $1 WHERE ((\"periodic_tasks\".\"namespace\" = $2) AND "
       "(\"periodic_tasks\".\"name\" = $3))",
       {B(false), T("acme"), T("nightly")}},
      {"update_periodic_tasks_run_times",
       [](SqlDialect d) { return ok(update_periodic_tasks_run_times(d, kNoNs, "nightly", 4000, 9000)); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE ((\"periodic_tasks\".\"namespace\" "
       "IS NULL) AND (\"periodic_tasks\".\"name\" = $3))",
       {I8(4000), I8(9000), T("nightly")}},
      {"update_periodic_tasks_run_times_guarded",
       [](SqlDialect d) { return ok(update_periodic_tasks_run_times_guarded(d, kAcme, "nightly", 4000, 9000, 5000)); },
       "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE "
       "(((\"periodic_tasks\".\"namespace\" = $3) AND (\"periodic_tasks\".\"name\" = $4)) AND "
       "(\"periodic_tasks\".\"next_run\" = $5))",
       {I8(4000), I8(9000), T("acme"), T("nightly"), I8(5000)}},
      {"delete_periodic_tasks_by_name",
       [](SqlDialect d) { return delete_periodic_tasks_by_name(d, kAcme, "nightly"); },
       "DELETE FROM \"periodic_tasks\" WHERE ((\"periodic_tasks\".\"namespace\" = $1) AND (\"periodic_tasks\".\"name\" "
       "= $2))",
       {T("acme"), T("nightly")}},
      {"select_periodic_tasks without a namespace",
       [](SqlDialect d) { return select_periodic_tasks(d, kNoNs); },
       "SELECT " + cols + " FROM \"periodic_tasks\" WHERE (\"periodic_tasks\".\"namespace\" IS NULL)",
       {}},
      {"select_periodic_tasks_due without a namespace: no namespace condition at all",
       [](SqlDialect d) { return select_periodic_tasks_due(d, 6000, kNoNs); },
       "SELECT " + cols +
           " FROM \"periodic_tasks\" WHERE ((\"periodic_tasks\".\"enabled\" = $1) AND (\"periodic_tasks\".\"next_run\" "
           "<= $2))",
       {B(true), I8(6000)}},
      {"select_periodic_tasks_due with a namespace",
       [](SqlDialect d) { return select_periodic_tasks_due(d, 6000, kAcme); },
       "SELECT " + cols +
           " FROM \"periodic_tasks\" WHERE (((\"periodic_tasks\".\"enabled\" = $1) AND "
           "(\"periodic_tasks\".\"next_run\" <= $2)) AND (\"periodic_tasks\".\"namespace\" = $3))",
       {B(true), I8(6000), T("acme")}},
  };
  for (const Case& c : cases) check(c);
}

// ---- queue_state, dashboard_settings, rate_limits ----------------------------------------------

TEST(CoordinationGolden, QueueStateSettingsAndRateLimits) {
  // The settings upsert assigns value and updated_at but not the key, hence five binds where
  // repeating the whole row would take six. The conditional settings update is a compare-and-set:
  // it binds the new value first and the old one last, although its arguments name the old one
  // first, and it changes no row once the stored value has moved on. Pausing has a separate insert
  // and update, and the insert carries no conflict clause.
  const Case cases[] = {
      {"insert_queue_state without a namespace",
       [](SqlDialect d) { return insert_queue_state(d, kNoNs, "mail", 70); },
       "INSERT INTO \"queue_state\" (\"queue_name\", \"paused\", \"paused_at\", \"namespace\") VALUES ($1, $2, $3, "
       "DEFAULT)",
       {T("mail"), B(true), I8(70)},
       "INSERT INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)"},
      {"update_queue_state_pause without a namespace",
       [](SqlDialect d) { return ok(update_queue_state_pause(d, kNoNs, "mail", 70)); },
       "UPDATE \"queue_state\" SET \"paused\" = $1, \"paused_at\" = $2 WHERE ((\"queue_state\".\"namespace\" IS NULL) "
       "AND (\"queue_state\".\"queue_name\" = $3))",
       {B(true), I8(70), T("mail")}},
      {"update_queue_state_pause with a namespace",
       [](SqlDialect d) { return ok(update_queue_state_pause(d, kAcme, "mail", 70)); },
       "UPDATE \"queue_state\" SET \"paused\" = $1, \"paused_at\" = $2 WHERE ((\"queue_state\".\"namespace\" = $3) "
       "AND (\"queue_state\".\"queue_name\" = $4))",
       {B(true), I8(70), T("acme"), T("mail")}},
      {"delete_queue_state_by_queue",
       [](SqlDialect d) { return delete_queue_state_by_queue(d, kAcme, "mail"); },
       "DELETE FROM \"queue_state\" WHERE ((\"queue_state\".\"namespace\" = $1) AND (\"queue_state\".\"queue_name\" = "
       "$2))",
       {T("acme"), T("mail")}},
      {"select_paused_queue_names with a namespace",
       [](SqlDialect d) { return select_paused_queue_names(d, kAcme); },
       "SELECT \"queue_state\".\"queue_name\" FROM \"queue_state\" WHERE ((\"queue_state\".\"namespace\" = $1) AND "
       "(\"queue_state\".\"paused\" = $2))",
       {T("acme"), B(true)}},
      {"select_paused_queue_names without a namespace",
       [](SqlDialect d) { return select_paused_queue_names(d, kNoNs); },
       "SELECT \"queue_state\".\"queue_name\" FROM \"queue_state\" WHERE ((\"queue_state\".\"namespace\" IS NULL) AND "
       "(\"queue_state\".\"paused\" = $1))",
       {B(true)}},
      {"upsert_dashboard_settings",
       [](SqlDialect d) { return upsert_dashboard_settings(d, "k", "v", 5); },
       "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, $2, $3) ON CONFLICT "
       "(\"key\") DO UPDATE SET \"value\" = $4, \"updated_at\" = $5",
       {T("k"), T("v"), I8(5), T("v"), I8(5)}},
      {"insert_dashboard_settings_if_absent",
       [](SqlDialect d) { return insert_dashboard_settings_if_absent(d, "k", "v", 5); },
       "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, $2, $3) ON CONFLICT DO "
       "NOTHING",
       {T("k"), T("v"), I8(5)}},
      {"update_dashboard_settings_value_if",
       [](SqlDialect d) { return ok(update_dashboard_settings_value_if(d, "k", "old", "new", 5)); },
       "UPDATE \"dashboard_settings\" SET \"value\" = $1, \"updated_at\" = $2 WHERE ((\"dashboard_settings\".\"key\" = "
       "$3) AND (\"dashboard_settings\".\"value\" = $4))",
       {T("new"), I8(5), T("k"), T("old")}},
      {"delete_dashboard_settings_by_key",
       [](SqlDialect d) { return delete_dashboard_settings_by_key(d, "k"); },
       "DELETE FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1)",
       {T("k")}},
      {"select_settings_all",
       [](SqlDialect d) { return select_settings_all(d); },
       "SELECT " + qualified("dashboard_settings", {"key", "value", "updated_at"}) + " FROM \"dashboard_settings\"",
       {}},
      {"select_setting_by_key",
       [](SqlDialect d) { return select_setting_by_key(d, "k"); },
       "SELECT " + qualified("dashboard_settings", {"key", "value", "updated_at"}) +
           " FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1) LIMIT $2",
       {T("k"), I8(1)}},
      {"upsert_rate_limits: ten binds on PostgreSQL, five on SQLite",
       [](SqlDialect d) {
         // PostgreSQL repeats all five values in its assignments, the key included. REPLACE has no
         // assignments and binds them once, so this case needs its own SQLite bind list as well as
         // its own text. The whole number 10 is stored as a double, hence F8(10), while
         // last_refill stays a 64-bit integer.
         return upsert_rate_limits(d, RateLimitRow{"task:send", 2.5, 10, 0.5, 1000});
       },
       "INSERT INTO \"rate_limits\" (\"key\", \"tokens\", \"max_tokens\", \"refill_rate\", \"last_refill\") VALUES "
       "($1, $2, $3, $4, $5) ON CONFLICT (\"key\") DO UPDATE SET \"key\" = $6, \"tokens\" = $7, \"max_tokens\" = $8, "
       "\"refill_rate\" = $9, \"last_refill\" = $10",
       twice({T("task:send"), F8(2.5), F8(10), F8(0.5), I8(1000)}),
       "REPLACE INTO `rate_limits` (`key`, `tokens`, `max_tokens`, `refill_rate`, `last_refill`) VALUES (?, ?, ?, ?, "
       "?)",
       Binds{T("task:send"), F8(2.5), F8(10), F8(0.5), I8(1000)}},
      {"select_rate_limit_by_key_sqlite",
       [](SqlDialect) { return select_rate_limit_by_key_sqlite("task:send"); },
       "",
       {},
       "SELECT `rate_limits`.`key`, `rate_limits`.`tokens`, `rate_limits`.`max_tokens`, `rate_limits`.`refill_rate`, "
       "`rate_limits`.`last_refill` FROM `rate_limits` WHERE (`rate_limits`.`key` = ?) LIMIT ?",
       Binds{T("task:send"), I8(1)},
       false,
       true},
  };
  for (const Case& c : cases) check(c);
}

// Covers PostgreSQL statements that are fixed strings with no dialect argument, so there is no
// SQLite side to derive and check() is not used. The length stands in for the full text: an edit
// that adds or drops a character, even a blank, has to update the number here.
TEST(CoordinationGolden, FixedPostgresTextsAreSentAsWritten) {
  Rendered lock = pg_lock_row_skip_locked("leader");
  EXPECT_EQ(lock.sql.size(), 118u);
  // The extra parentheses are for the macro. The preprocessor does not treat braces as grouping,
  // so the commas of a longer list, such as the four binds below, would otherwise be split into
  // separate macro arguments.
  EXPECT_EQ(lock.binds, (Binds{T("leader")}));
  // The arguments become binds in the order given. 10 and 0.5 are expected as doubles and 1000 as
  // a 64-bit integer, the same types the bucket upsert uses for these columns.
  Rendered create = pg_rate_limit_create_if_absent("k", 10, 0.5, 1000);
  EXPECT_EQ(create.sql.size(), 132u);
  // $2 appears twice in the text but is one parameter: four binds for $1..$4.
  EXPECT_EQ(create.binds, (Binds{T("k"), F8(10), F8(0.5), I8(1000)}));
  // The key is the only bind; everything else in the statement is part of the fixed text.
  Rendered bucket = pg_rate_limit_row_for_update("k");
  EXPECT_EQ(bucket.sql.size(), 99u);
  EXPECT_EQ(bucket.binds, (Binds{T("k")}));
}

}  // namespace
}  // namespace tarvok::sql

/*
 * Renders the writes to `jobs` and its dependency links. An insert flattens a job and its topic
 * origin into one fixed array, and both the SQL text and the binds come from that array, so its
 * order keeps placeholders and values in step. Texts are kept in two process-wide caches, each
 * under its own mutex, keyed by which values are absent. JobsInsert results hold views into the
 * caller's jobs, while Rendered results own their binds. Several updates put the expected state in
 * the WHERE clause, so the number of changed rows tells whether the transition took place.
 */
#include "storage/sql/statements/jobs_write.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "util/overloaded.hpp"

namespace tarvok::sql {

namespace {

// Overwrites all five columns with what the transition carries, so a caller that wants to keep a
// value, such as started_at, has to fill it in.
void set_transition(Update& u, const JobTransition& to) {
  u.set(jobs::status, int4(job_status_code(to.status)))
      .set(jobs::scheduled_at, int8(to.scheduled_at))
      .set(jobs::started_at, int8(to.started_at))
      .set(jobs::completed_at, int8(to.completed_at))
      .set(jobs::error, text(to.error));
}

// Writes the columns of set_transition() with retry_count in their midst. The database adds the
// increment to the stored count, so no earlier read is needed: a stored 2 with increment 1 becomes
// 3, and increment 0 leaves it at 2.
Update retry_update(std::string_view id, const JobTransition& to, std::int32_t increment,
                    const std::optional<std::string>& namespace_name) {
  Update u(jobs::table);
  u.set(jobs::status, int4(job_status_code(to.status)))
      .set(jobs::scheduled_at, int8(to.scheduled_at))
      .set(jobs::retry_count, jobs_retry_count_plus_bind(increment))
      .set(jobs::started_at, int8(to.started_at))
      .set(jobs::completed_at, int8(to.completed_at))
      .set(jobs::error, text(to.error));
  u.where(jobs_id_eq(id)).where(namespace_eq_if(jobs::namespace_, namespace_name));
  return u;
}

// Matches on the id and, when given, the namespace. The current status is not looked at, so the
// row is overwritten whatever state it is in unless guard_live_attempt() is added.
Update filtered_update(std::string_view id, const JobTransition& to, const std::optional<std::string>& namespace_name) {
  Update u(jobs::table);
  set_transition(u, to);
  u.where(jobs_id_eq(id)).where(namespace_eq_if(jobs::namespace_, namespace_name));
  return u;
}

// The live-attempt guard of the scheduler's and the maintenance's settlements.
Update& guard_live_attempt(Update& u, std::int32_t attempt_retry_count) {
  // Status alone cannot tell two attempts of a job apart, but retry_count can. If attempt 0
  // reports after the job was retried and is Running again with retry_count 1, its update matches
  // no row and the newer attempt stays untouched.
  return u.where(jobs_status_eq(JobStatus::Running)).where(eq(jobs::retry_count, int4(attempt_retry_count)));
}

}  // namespace

// ---- INSERT ------------------------------------------------------------------------------------

namespace {

// Must equal the number of entries in jobs_insert_values(). It is also the count of low key bits
// that describe a row's shape, which places the flags further down just above them.
constexpr std::size_t kJobsInsertValues = 23;

// One value of a new jobs row, viewed in the job or topic origin it was read from; none for an
// absent optional value.
struct JobsInsertValue {
  Column column;
  std::optional<JobsInsertView> value;
};

// The view points into the string passed in, so the argument must not be a temporary. An empty
// string is still a value and gets a bind; only nullopt counts as absent.
std::optional<JobsInsertView> opt_text_view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}
std::optional<JobsInsertView> opt_int8_view(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}
// Topic and subscription name come from the same origin, so the two columns are present or absent
// together.
std::optional<JobsInsertView> opt_origin_view(const std::optional<TopicOrigin>& origin,
                                              std::string TopicOrigin::*member) {
  if (!origin) return std::nullopt;
  return std::string_view((*origin).*member);
}

// The values of a new jobs row in insert order: the one list of the row's columns.
std::array<JobsInsertValue, kJobsInsertValues> jobs_insert_values(const Job& job,
                                                                  const std::optional<TopicOrigin>& origin) {
  using Bytes = std::span<const std::uint8_t>;
  // An entry's index is its bit in absent_values() as well as its place among the binds, so a new
  // column belongs in this list and nowhere else. Columns not listed, such as started_at and
  // progress, are left to the table's defaults.
  return {{
      {jobs::id, std::string_view(job.id)},
      {jobs::queue, std::string_view(job.queue)},
      {jobs::task_name, std::string_view(job.task_name)},
      {jobs::payload, Bytes(job.payload)},
      {jobs::status, job_status_code(job.status)},
      {jobs::priority, job.priority},
      {jobs::created_at, job.created_at},
      {jobs::scheduled_at, job.scheduled_at},
      {jobs::retry_count, job.retry_count},
      {jobs::max_retries, job.max_retries},
      {jobs::timeout_ms, job.timeout_ms},
      {jobs::unique_key, opt_text_view(job.unique_key)},
      {jobs::metadata, opt_text_view(job.metadata)},
      {jobs::notes, opt_text_view(job.notes)},
      {jobs::cancel_requested, std::int32_t{0}},  // a new job never starts out cancelled
      {jobs::expires_at, opt_int8_view(job.expires_at)},
      {jobs::result_ttl_ms, opt_int8_view(job.result_ttl_ms)},
      {jobs::namespace_, opt_text_view(job.namespace_)},
      {jobs::has_deps, job.has_deps},
      {jobs::topic, opt_origin_view(origin, &TopicOrigin::topic)},
      {jobs::subscription_name, opt_origin_view(origin, &TopicOrigin::subscription)},
      {jobs::debounce_key, opt_text_view(job.debounce_key)},
      {jobs::enqueued_by, opt_text_view(job.enqueued_by)},
  }};
}

// The value as an owned bind of the type its view carries.
Bind owned_bind(const JobsInsertView& value) {
  // The C++ type alone picks the bind type, so a std::int32_t is sent as Int4 whatever column it
  // is meant for. Text and bytes are copied, which lets the bind outlive the job.
  return std::visit(Overloaded{
                        [](std::string_view text) {
                          return Bind{BindType::Text, std::string(text)};
                        },
                        [](std::span<const std::uint8_t> bytes) {
                          return Bind{BindType::Bytes, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
                        },
                        [](std::int32_t n) {
                          return Bind{BindType::Int4, n};
                        },
                        [](std::int64_t n) {
                          return Bind{BindType::Int8, n};
                        },
                        [](bool b) {
                          return Bind{BindType::Bool, b};
                        },
                    },
                    value);
}

InsertRow insert_row_of(std::span<const JobsInsertValue> values) {
  InsertRow row;
  for (const JobsInsertValue& v : values) {
    if (v.value) {
      row.value(v.column, Sql::bind(owned_bind(*v.value)));
    } else {
      // The column is passed without a value and so brings no bind; append_binds() and
      // append_views() have to skip the same entries, or later values would slide into the wrong
      // placeholders.
      row.value(v.column, OptSql());
    }
  }
  return row;
}

// Bit i set: value i of the row is absent.
std::uint64_t absent_values(std::span<const JobsInsertValue> values) {
  // unique_key is entry 11, so a job lacking only that value has the shape 1 << 11 = 2048, and a
  // row with every value present has shape 0.
  std::uint64_t shape = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].value) shape |= std::uint64_t{1} << i;
  }
  return shape;
}

// These flags use bits 23 and 24, just above the shape bits 0 to 22, so a flag can never be taken
// for an absent value.
constexpr std::uint64_t kPostgresText = std::uint64_t{1} << kJobsInsertValues;
constexpr std::uint64_t kFullChunkText = std::uint64_t{1} << (kJobsInsertValues + 1);

// INSERT texts rendered on first use and kept for the life of the process, by key: a text depends
// only on the dialect, the row count and which values are absent. Nodes stay put, so references
// handed out stay valid.
struct KeptTexts {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::string> texts;
  std::size_t limit;
};

// The kept text of `key`, rendered by `render` when new; null when it is new and `kept` is full.
template <class Render>
const std::string* kept_insert_text(KeptTexts& kept, std::uint64_t key, Render&& render) {
  // The lock is held while a new text is rendered, so two threads cannot both render the same key.
  // The mutex is not recursive: `render` must not ask for a text from the same KeptTexts.
  std::lock_guard lock(kept.mu);
  auto found = kept.texts.find(key);
  if (found == kept.texts.end()) {
    // Nothing is evicted. Once the limit is reached, known keys are still served and only new ones
    // are turned away.
    if (kept.texts.size() >= kept.limit) return nullptr;
    // Only the SQL is kept; the binds rendered along with it belong to this one job or chunk and
    // are dropped.
    found = kept.texts.emplace(key, std::forward<Render>(render)().sql).first;
  }
  // The pointer is used after the lock is released, which works because entries are never changed
  // or erased.
  return &found->second;
}

// One row's texts: ten optional values make at most 1024 shapes per dialect.
KeptTexts& row_texts() {
  static KeptTexts kept{{}, {}, std::numeric_limits<std::size_t>::max()};
  return kept;
}
// Full chunks run to kilobytes each; shapes past the first few dozen are rendered per call.
KeptTexts& chunk_texts() {
  // The 64 places are shared by both dialects, as the dialect is part of the key, and go to the
  // shapes that come first.
  static KeptTexts kept{{}, {}, 64};
  return kept;
}

const std::string& kept_row_text(SqlDialect dialect, std::span<const JobsInsertValue> values) {
  const std::uint64_t key = absent_values(values) | (dialect == SqlDialect::Postgres ? kPostgresText : 0);
  // Dereferenced without a null check because row_texts() has no effective limit. The
  // insert_jobs() called here must stay the overload taking an InsertRow: the one taking a Job
  // comes back to this function and would block on the mutex already held.
  return *kept_insert_text(row_texts(), key, [&] { return insert_jobs(dialect, insert_row_of(values)); });
}

// Gives one bind per placeholder in array order. A job without any of its ten optional values adds
// 13 binds, not 23.
void append_binds(std::span<const JobsInsertValue> values, std::vector<Bind>& out) {
  for (const JobsInsertValue& v : values) {
    if (v.value) out.push_back(owned_bind(*v.value));
  }
}

void append_views(std::span<const JobsInsertValue> values, std::vector<JobsInsertView>& out) {
  for (const JobsInsertValue& v : values) {
    if (v.value) out.push_back(*v.value);
  }
}

}  // namespace

// The values are views, so `job` and `origin` must stay alive and unchanged until the statement
// has been executed.
JobsInsert jobs_insert_statement(SqlDialect dialect, const Job& job, const std::optional<TopicOrigin>& origin) {
  const auto values = jobs_insert_values(job, origin);
  JobsInsert out{kept_row_text(dialect, values), {}};
  out.values.reserve(values.size());
  append_views(values, out.values);
  return out;
}

// The owning counterpart of jobs_insert_statement(): it uses the same kept text but copies the
// values, so the result does not depend on the job's lifetime.
Rendered insert_jobs(SqlDialect dialect, const Job& job, const std::optional<TopicOrigin>& origin) {
  const auto values = jobs_insert_values(job, origin);
  Rendered out{kept_row_text(dialect, values), {}, true};
  out.binds.reserve(values.size());
  append_binds(values, out.binds);
  return out;
}

namespace {

using ChunkValues = std::vector<std::array<JobsInsertValue, kJobsInsertValues>>;

// `origins` is empty (each row's origin read from its notes here) or has one entry per job.
ChunkValues chunk_values(std::span<const Job> chunk, std::span<const std::optional<TopicOrigin>> origins,
                         std::vector<std::optional<TopicOrigin>>& read_origins) {
  // The returned rows may hold views into `read_origins`, so the caller must keep that vector
  // alive and unmodified for as long as it uses them.
  ChunkValues rows;
  rows.reserve(chunk.size());
  if (origins.empty()) {
    read_origins.clear();
    read_origins.reserve(chunk.size());
    for (const Job& job : chunk) read_origins.push_back(topic_origin_from_notes(job.notes));
    origins = read_origins;
  }
  // Views are taken only after `read_origins` is complete; taking them while it still grows could
  // leave them pointing into moved strings.
  for (std::size_t i = 0; i < chunk.size(); ++i) rows.push_back(jobs_insert_values(chunk[i], origins[i]));
  return rows;
}

// Comparing with the first row is enough, since rows equal to it are equal to each other. An empty
// list counts as one shape, and front() is then never evaluated.
bool one_shape(const ChunkValues& rows) {
  return std::all_of(rows.begin(), rows.end(),
                     [&](const auto& row) { return absent_values(row) == absent_values(rows.front()); });
}

// Renders text and owned binds from scratch. It serves both as the source of a kept chunk text and
// as the fallback for chunks that have none.
Rendered chunk_frame(SqlDialect dialect, const ChunkValues& rows) {
  std::vector<InsertRow> insert_rows;
  insert_rows.reserve(rows.size());
  for (const auto& row : rows) insert_rows.push_back(insert_row_of(row));
  return insert_jobs_multi_row(dialect, std::move(insert_rows));
}

// A full chunk of one shape always has the same text, so a connection prepares it once; none when
// the chunk is not full, mixes shapes, or its shape's text is not kept.
const std::string* full_chunk_text(SqlDialect dialect, const ChunkValues& rows) {
  if (rows.size() != kJobsInsertChunkRows || !one_shape(rows)) return nullptr;
  // The key carries no row count because only chunks of exactly kJobsInsertChunkRows rows get this
  // far. One shape can stand for the whole chunk since all its rows share it.
  const std::uint64_t key =
      absent_values(rows.front()) | kFullChunkText | (dialect == SqlDialect::Postgres ? kPostgresText : 0);
  return kept_insert_text(chunk_texts(), key, [&] { return chunk_frame(dialect, rows); });
}

}  // namespace

std::optional<JobsInsert> insert_jobs_full_chunk(SqlDialect dialect, std::span<const Job> chunk,
                                                 std::span<const std::optional<TopicOrigin>> origins) {
  // An empty result is not an error: it says the chunk does not qualify for a kept text, and
  // nothing has been rendered for the caller to run.
  if (chunk.size() != kJobsInsertChunkRows || origins.size() != chunk.size()) return std::nullopt;
  // Stays empty, as the check above guarantees one given origin per job. That matters because the
  // views returned would otherwise point into a local that ends with this call.
  std::vector<std::optional<TopicOrigin>> unused;
  const ChunkValues rows = chunk_values(chunk, origins, unused);
  const std::string* text = full_chunk_text(dialect, rows);
  if (text == nullptr) return std::nullopt;
  JobsInsert out{*text, {}};
  out.values.reserve(rows.size() * kJobsInsertValues);
  // Values go row by row, each in column order, which is the order of the placeholders in the
  // multi-row text.
  for (const auto& row : rows) append_views(row, out.values);
  return out;
}

// With C = kJobsInsertChunkRows, 2C + 1 jobs give three statements, the last holding a single row,
// and no jobs give none. They are separate statements, so the caller needs one transaction around
// them for all jobs to be inserted or none.
std::vector<Rendered> insert_jobs_in_chunks_pg(std::span<const Job> jobs) {
  std::vector<Rendered> out;
  // Reused for each chunk: chunk_values() clears it, which is fine because the rows viewing it end
  // with their iteration and the binds are copies.
  std::vector<std::optional<TopicOrigin>> origins;
  for (std::size_t start = 0; start < jobs.size(); start += kJobsInsertChunkRows) {
    const ChunkValues rows =
        chunk_values(jobs.subspan(start, std::min(jobs.size() - start, kJobsInsertChunkRows)), {}, origins);
    // A short last chunk, a chunk of mixed shapes or a shape the full cache turned away takes the
    // other branch, which gives an equivalent insert without the kept text.
    if (const std::string* text = full_chunk_text(SqlDialect::Postgres, rows)) {
      Rendered chunk{*text, {}, true};
      chunk.binds.reserve(rows.size() * kJobsInsertValues);
      for (const auto& row : rows) append_binds(row, chunk.binds);
      out.push_back(std::move(chunk));
    } else {
      out.push_back(chunk_frame(SqlDialect::Postgres, rows));
    }
  }
  return out;
}

Rendered insert_job_dependencies(SqlDialect dialect, std::string_view id, std::string_view job_id,
                                 std::string_view depends_on_job_id) {
  InsertRow row;
  row.value(job_dependencies::id, text(id))
      .value(job_dependencies::job_id, text(job_id))
      .value(job_dependencies::depends_on_job_id, text(depends_on_job_id));
  return insert_job_dependencies(dialect, std::move(row));
}

// ---- UPDATE ------------------------------------------------------------------------------------

Result<Rendered> update_jobs_scheduled_at(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at) {
  // No status is checked, so a caller that means to move only a pending job has to establish that
  // beforehand, for instance by holding the row's lock.
  return Update(jobs::table).set(jobs::scheduled_at, int8(scheduled_at)).where(jobs_id_eq(id)).render(dialect);
}

Result<Rendered> update_jobs_reschedule_payload(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at,
                                                std::span<const std::uint8_t> payload) {
  return Update(jobs::table)
      .set(jobs::scheduled_at, int8(scheduled_at))
      .set(jobs::payload, bytes(payload))
      .where(jobs_id_eq(id))
      .render(dialect);
}

Result<Rendered> update_jobs_take_timed_out(SqlDialect dialect, std::string_view id, std::int32_t attempt,
                                            std::int64_t started_at, std::int64_t now) {
  Update u(jobs::table);
  // Writing a new started_at makes the take exclusive. Two scanners that both read 1000 compare
  // with 1000; once the first has stored 9000, the second matches no row. The job stays Running,
  // and a job without a positive timeout_ms is never taken.
  u.set(jobs::started_at, int8(now))
      .where(jobs_id_eq(id))
      .where(jobs_status_eq(JobStatus::Running))
      .where(eq(jobs::retry_count, int4(attempt)))
      .where(eq(jobs::started_at, int8(started_at)))
      .where(gt(jobs::timeout_ms, int8(std::int64_t{0})));
  return u.render(dialect);
}

Result<Rendered> update_jobs_start(SqlDialect dialect, std::string_view id, std::int64_t started_at) {
  // The Pending condition settles a race between claimers: the first update changes one row, the
  // second finds the job Running and changes none. retry_count is left alone, so it still
  // identifies the attempt.
  return Update(jobs::table)
      .set(jobs::status, int4(job_status_code(JobStatus::Running)))
      .set(jobs::started_at, int8(started_at))
      .where(where_jobs_id_status(id, JobStatus::Pending))
      .render(dialect);
}

// No changed row means that the job is gone or has another status than `expected`; the count does
// not tell which.
Result<Rendered> update_jobs_transition(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                        JobStatus expected) {
  Update u(jobs::table);
  set_transition(u, to);
  return u.where(where_jobs_id_status(id, expected)).render(dialect);
}

Result<Rendered> update_jobs_transition_cancel(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                               std::int32_t cancel_requested, JobStatus expected) {
  Update u(jobs::table);
  set_transition(u, to);
  // Setting the flag in the same statement keeps it in step with the status, so no reader sees one
  // without the other.
  u.set(jobs::cancel_requested, int4(cancel_requested));
  return u.where(where_jobs_id_status(id, expected)).render(dialect);
}

// Touches only the flag and leaves the status as it is; select_job_cancel_flag reads the flag
// back.
Result<Rendered> update_jobs_cancel_requested(SqlDialect dialect, std::string_view id, std::int32_t cancel_requested,
                                              JobStatus expected, const std::optional<std::string>& namespace_name) {
  return Update(jobs::table)
      .set(jobs::cancel_requested, int4(cancel_requested))
      .where(where_jobs_id_status(id, expected))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .render(dialect);
}

Result<Rendered> update_jobs_progress(SqlDialect dialect, std::string_view id, std::int32_t progress,
                                      const std::optional<std::string>& namespace_name) {
  return Update(jobs::table)
      .set(jobs::progress, int4(progress))
      .where(jobs_id_eq(id))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .render(dialect);
}

Result<Rendered> update_jobs_transition_filtered(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                 const std::optional<std::string>& namespace_name) {
  return filtered_update(id, to, namespace_name).render(dialect);
}

Result<Rendered> update_jobs_transition_retry(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                              std::int32_t increment,
                                              const std::optional<std::string>& namespace_name) {
  return retry_update(id, to, increment, namespace_name).render(dialect);
}

Result<Rendered> update_jobs_transition_filtered_guarded(SqlDialect dialect, std::string_view id,
                                                         const JobTransition& to,
                                                         const std::optional<std::string>& namespace_name,
                                                         std::int32_t attempt_retry_count) {
  // Needs a named variable, because guard_live_attempt() takes the update by reference and returns
  // that same object.
  Update u = filtered_update(id, to, namespace_name);
  return guard_live_attempt(u, attempt_retry_count).render(dialect);
}

Result<Rendered> update_jobs_transition_retry_guarded(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                      std::int32_t increment,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::int32_t attempt_retry_count) {
  // The guard compares with the count before this update, while the SET clause raises it: attempt
  // 2 passes 2 and leaves 3 behind, so a repeat of the same settlement matches nothing when the
  // increment is not 0.
  Update u = retry_update(id, to, increment, namespace_name);
  return guard_live_attempt(u, attempt_retry_count).render(dialect);
}

// ---- DELETE ------------------------------------------------------------------------------------

Rendered delete_jobs_by_id(SqlDialect dialect, std::string_view id) {
  // Names only the jobs table; dependency links and durable steps have delete statements of their
  // own.
  return Delete(jobs::table).where(jobs_id_eq(id)).render(dialect);
}

// Takes a list, so the links of a whole batch of jobs go in one statement.
Rendered delete_job_dependencies_by_jobs(SqlDialect dialect, const std::vector<std::string>& job_ids) {
  return Delete(job_dependencies::table).where(where_dependency_links_of_jobs(job_ids)).render(dialect);
}

}  // namespace tarvok::sql

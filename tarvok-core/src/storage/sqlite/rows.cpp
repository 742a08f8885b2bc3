/*
 * Turns bound SQLite statements into counts, texts and jobs by pairing a query helper with the
 * reader for that row shape. The caller must pass a statement whose columns suit the reader. It
 * also builds the JSON arrays that are bound as list parameters.
 */
#include "storage/sqlite/rows.hpp"

#include "json/writer.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"

namespace tarvok {

using sql::SqliteRowReader;

Result<std::int64_t> sqlite_query_count(SqliteConnection& conn, const sql::Rendered& statement) {
  auto count = TRY(sqlite_query_one<std::int64_t>(conn, statement, [](SqliteRowReader& r) { return r.int8(); }));
  // A statement that returns no row counts as 0.
  return count.value_or(0);
}

Result<std::vector<Job>> sqlite_query_jobs(SqliteConnection& conn, const sql::Rendered& statement) {
  return sql::sqlite_query_rows<Job>(conn, statement, [](SqliteRowReader& r) { return sql::read_job_row(r); });
}

Result<std::vector<Job>> sqlite_query_jobs_no_blobs(SqliteConnection& conn, const sql::Rendered& statement) {
  return sql::sqlite_query_rows<Job>(conn, statement, [](SqliteRowReader& r) { return sql::read_job_row_no_blobs(r); });
}

Result<std::vector<Job>> sqlite_query_archived_jobs(SqliteConnection& conn, const sql::Rendered& statement,
                                                    bool with_blobs) {
  return sql::sqlite_query_rows<Job>(conn, statement, [with_blobs](SqliteRowReader& r) {
    // The caller's with_blobs must agree with the columns its statement selects.
    return sql::read_job_columns(r, sql::JobColumns{.blobs = with_blobs, .live = false});
  });
}

// Texts are quoted by the JSON writer, so a quote inside one cannot end it early. Two texts a and
// b give ["a","b"], and a count of 0 gives [].
std::string sqlite_json_text_array(std::size_t count, const std::function<std::string_view(std::size_t)>& text_of) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, text_of(i));
  }
  out += ']';
  return out;
}

std::string sqlite_json_text_array(std::span<const std::string> texts) {
  // The explicit return type is needed: without it the lambda would return a string copy, and the
  // view made from it would dangle.
  return sqlite_json_text_array(texts.size(), [&](std::size_t i) -> std::string_view { return texts[i]; });
}

Result<std::vector<std::string>> sqlite_query_texts(SqliteConnection& conn, const sql::Rendered& statement) {
  return sql::sqlite_query_rows<std::string>(conn, statement, [](SqliteRowReader& r) { return r.text(); });
}

Result<std::optional<Job>> sqlite_load_job(SqliteConnection& conn, const std::string& id) {
  return sqlite_query_one<Job>(conn, sql::select_job_by_id(SqlDialect::Sqlite, id),
                               [](SqliteRowReader& r) { return sql::read_job_row(r); });
}

}  // namespace tarvok

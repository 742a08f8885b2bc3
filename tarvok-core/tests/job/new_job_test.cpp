/*
 * Checks that an enqueue request becomes a pending job, and that a job's origin id is read from or
 * written into its metadata. new_job_from_request takes a request plus optional sources for the
 * time and the id; the tests pass lambdas there to fix both and to see when they are called. The
 * origin tests run tables of metadata through origin_job_id_from_metadata, which reads a job, and
 * resolve_origin_job_id, which edits a parsed object in place.
 */
#include "job/new_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/uuid.hpp"

namespace tarvok {
namespace {

// Values of one type differ from each other, so two fields swapped in the copy would show up.
// job_id and depends_on stay unset, which the tests below rely on.
EnqueueRequest full_request() {
  EnqueueRequest r;
  r.expires_at = 99;
  r.result_ttl_ms = 5;
  r.queue = std::string("q");  // not a literal assign: GCC 12 warns falsely (-Wrestrict) on that at -O3
  r.task_name = std::string("t");
  r.payload = {1, 2};
  r.unique_key = "u";
  r.metadata = R"({"a":1})";
  r.notes = "n";
  r.namespace_ = "ns";
  r.debounce_key = "d";
  r.enqueued_by = "tok";
  r.scheduled_at = 1500;
  r.timeout_ms = 300000;
  r.priority = -5;
  r.max_retries = 3;
  return r;
}

TEST(NewJob, FillsEveryFieldFromTheRequest) {
  int calls = 0;
  int clock_read_at = 0;
  int id_drawn_at = 0;
  // Both lambdas number their call through the shared counter: time first gives 1 and 2, id first
  // would give 2 and 1.
  Job job = new_job_from_request(
      full_request(),
      [&] {
        clock_read_at = ++calls;
        return std::int64_t{1000};
      },
      [&] {
        id_drawn_at = ++calls;
        return std::string("id-1");
      });
  EXPECT_LT(clock_read_at, id_drawn_at);  // created_at is read before the id is drawn
  Job want;
  want.id = "id-1";
  want.queue = "q";
  want.task_name = "t";
  want.payload = {1, 2};
  want.status = JobStatus::Pending;
  want.priority = -5;  // not clamped
  want.created_at = 1000;
  want.scheduled_at = 1500;
  want.max_retries = 3;
  want.timeout_ms = 300000;
  want.unique_key = "u";
  want.metadata = R"({"a":1})";
  want.notes = "n";
  want.expires_at = 99;
  want.result_ttl_ms = 5;
  want.namespace_ = "ns";
  want.debounce_key = "d";
  want.enqueued_by = "tok";
  EXPECT_EQ(job, want);
}

TEST(NewJob, HasDepsExactlyWhenTheRequestDependsOnJobs) {
  EnqueueRequest none = full_request();
  EXPECT_FALSE(new_job_from_request(std::move(none)).has_deps);
  EnqueueRequest one = full_request();
  one.depends_on = {"j0"};
  EXPECT_TRUE(new_job_from_request(std::move(one)).has_deps);
}

TEST(NewJob, AGivenJobIdIsUsedAndNoIdIsDrawn) {
  EnqueueRequest r = full_request();
  r.job_id = "chosen";
  bool drawn = false;
  const Job job = new_job_from_request(
      std::move(r), [] { return std::int64_t{1000}; },
      [&] {
        drawn = true;
        return std::string("drawn");
      });
  EXPECT_EQ(job.id, "chosen");
  EXPECT_FALSE(drawn);
}

TEST(NewJob, IdsOfTheSameMillisecondDifferAndSortInCreationOrder) {
  // The clock and the random bytes are constant, so neither can tell two ids apart; only state the
  // generator keeps between calls can. gen therefore has to live outside the loop.
  Uuid7Generator gen([] { return std::int64_t{1700000000000}; },
                     [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x42); });
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(new_job_from_request(
                      full_request(), [] { return std::int64_t{1700000000000}; }, [&] { return gen.next(); })
                      .id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted accepts equal neighbours, and in a sorted list equal ids would be neighbours, so
  // this check makes the order strict.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // The default sources: a 36-character version-7 id.
  const Job a = new_job_from_request(full_request());
  const Job b = new_job_from_request(full_request());
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  // In the 8-4-4-4-12 layout hyphens sit at index 8 and 13, so index 14 holds the version digit.
  EXPECT_EQ(a.id[14], '7');
  EXPECT_GT(a.created_at, 0);
}

TEST(OriginJobId, FromMetadata) {
  struct Case {
    std::optional<std::string> metadata;
    const char* want;
  };
  // A usable origin is a non-empty string under the top-level key of a valid object; otherwise the
  // job's own id is the answer. Trailing text spoils the whole document, and the last of two equal
  // keys wins.
  const Case cases[] = {
      {std::nullopt, "self"},
      {"not json", "self"},
      {R"(["__origin_job_id"])", "self"},
      {R"("j0")", "self"},
      {R"({})", "self"},
      {R"({"__origin_job_id":""})", "self"},
      {R"({"__origin_job_id":7})", "self"},
      {R"({"__origin_job_id":null})", "self"},
      {R"({"__origin_job_id":"j0"} trailing)", "self"},
      {R"({"__origin_job_id":"j0"})", "j0"},
      {R"({"x":{"__origin_job_id":"nested"}})", "self"},
      {R"({"__origin_job_id":"first","__origin_job_id":"last"})", "last"},
  };
  for (const auto& c : cases) {
    Job job;
    job.id = "self";
    job.metadata = c.metadata;
    EXPECT_EQ(origin_job_id_from_metadata(job), c.want) << c.metadata.value_or("(none)");
  }
}

TEST(OriginJobId, Resolve) {
  struct Case {
    const char* metadata;
    std::optional<std::string> explicit_id;
    const char* want;
  };
  // A non-empty explicit id wins, then a non-empty string already stored, then the fallback. An
  // empty explicit id counts as none, so "kept" survives it. Keys come out sorted, with the
  // underscore before the letters.
  const Case cases[] = {
      {R"({"__origin_job_id":"kept","z":1})", "", R"({"__origin_job_id":"kept","z":1})"},
      {R"({"__origin_job_id":"kept"})", std::nullopt, R"({"__origin_job_id":"kept"})"},
      {R"({"__origin_job_id":"old"})", "new", R"({"__origin_job_id":"new"})"},
      {R"({"b":true,"a":null})", std::nullopt, R"({"__origin_job_id":"fallback","a":null,"b":true})"},
      {R"({"__origin_job_id":""})", "", R"({"__origin_job_id":"fallback"})"},
      {R"({"__origin_job_id":5})", std::nullopt, R"({"__origin_job_id":"fallback"})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_value(c.metadata);
    ASSERT_TRUE(v && v->is_object()) << c.metadata;
    resolve_origin_job_id(*v->as_object(), c.explicit_id, "fallback");
    EXPECT_EQ(json::to_json(*v), c.want) << c.metadata;
  }
}

}  // namespace
}  // namespace tarvok

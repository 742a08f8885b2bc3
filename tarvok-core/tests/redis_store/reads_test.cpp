// Listings, keyset paging, statistics and counts of the Redis backend on the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/archive_index.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/stats.hpp"
#include "storage/sqlite/store_fixture.hpp"

namespace tarvok {
namespace {

using testing::request;

// Keeps the order of the listing, since most comparisons below are about order.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(job.id);
  return out;
}

// Pages a plain sorted set from high to low. The cursor is a position made of score and member, so
// it must stay usable when that member has been removed.
TEST(RedisKeysetPaging, ACursorWhoseMemberWasDeletedContinuesWithoutRepeatingOrSkipping) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::string key = redis_key(backend, {"paging"});
  // Descending order: (20,"b") (20,"ab") (20,"a") (10,"z") (10,"y") (5,"k").
  for (const auto& [score, member] : std::vector<std::pair<std::int64_t, std::string>>{
           {20, "a"}, {20, "ab"}, {20, "b"}, {10, "y"}, {10, "z"}, {5, "k"}}) {
    // Inserted in another order than the one expected. Redis sorts by score and breaks ties by the
    // bytes of the member.
    ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", key}.arg(score).arg(member)));
  }
  struct Case {
    std::optional<ListCursor> after;
    std::int64_t limit;
    std::vector<std::string> page;
    bool delete_cursor_first;
  };
  // The cases run in order on one set, and a deletion lasts. "ab" is removed in the fourth case
  // and is still missing in the fifth, which uses the same cursor.
  const std::vector<Case> cases{
      {std::nullopt, 2, {"b", "ab"}, false},
      {ListCursor{20, "ab"}, 2, {"a", "z"}, false},
      {ListCursor{20, "b"}, 100, {"ab", "a", "z", "y", "k"}, false},  // a limit above the set: the rest
      // The cursor member is gone: its ties below it by bytes ("a" is a prefix of "ab"), then lower scores.
      {ListCursor{20, "ab"}, 2, {"a", "z"}, true},
      {ListCursor{20, "ab"}, 1, {"a"}, false},
      {ListCursor{10, "z"}, 5, {"y", "k"}, true},
      {ListCursor{20, "ab"}, 0, {}, false},
  };
  for (const Case& c : cases) {
    if (c.delete_cursor_first) {
      // Removes the cursor's own member just before the page is read, as if the job had been
      // deleted between two requests.
      ASSERT_TRUE(conn.run_command(RedisCommand{"ZREM", key, c.after->id}));
    }
    // For the cursor (20,"ab") with "ab" gone, "b" sorts above it and was already given, "a" is
    // the one tie left below, and then the page goes on with (10,"z").
    auto page = redis_page_by_score(conn, key, c.after, c.limit);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(*page, c.page) << (c.after ? c.after->id : "top") << " limit " << c.limit;
  }
}

// Four jobs cover the cases: "b" and "c" share a creation time, "b" has a namespace, "a" gets
// metadata, and "d" is archived with an error.
TEST(RedisListings, FiltersBoundsPagesAndTheListedForm) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  Job a = jobs.live("a", 100, "q");
  Job b = jobs.live("b", 200, "q", "acme");
  Job c = jobs.live("c", 200, "r");
  Job d = jobs.live("d", 300, "q");
  a.metadata = R"({"k":1})";
  // Writes the live document again, now with the metadata set above.
  jobs.set_live_status(a, JobStatus::Pending);
  jobs.archive(d, JobStatus::Failed, 400);
  d.error = "boom";
  // The error is set after archiving, so the archived document is overwritten by hand to carry it.
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"SET", jobs.key({"archived", "d"}), encode_job_json(d)}));

  // Reduces a listing to its ids. A failed call is reported and gives an empty list, so the cases
  // can compare plain values.
  const auto list = [&](JobListFilter filter, std::int64_t limit = 100, std::int64_t offset = 0) {
    auto listed = redis_list_jobs(backend, filter, limit, offset);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? ids_of(*listed) : std::vector<std::string>{};
  };
  // Builds a filter from a default one, so each case names just the fields it sets.
  const auto filter = [](auto&& set) {
    JobListFilter f;
    set(f);
    return f;
  };
  // Jobs created at the same time keep their candidate order in the offset listing.
  auto all = list({});
  // "b" and "c" were created at the same time, so just the two ends of the listing are fixed here.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front(), "d");
  EXPECT_EQ(all.back(), "a");
  struct Case {
    const char* name;
    JobListFilter filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"archived status set", filter([](auto& f) { f.status = 3; }), {"d"}},
      {"queue", filter([](auto& f) { f.queue = "r"; }), {"c"}},
      {"empty metadata needle needs metadata", filter([](auto& f) { f.metadata_like = ""; }), {"a"}},
      {"error needle", filter([](auto& f) { f.error_like = "oo"; }), {"d"}},
      {"empty error needle", filter([](auto& f) { f.error_like = ""; }), {"d"}},
      {"inclusive created bounds",
       filter([](auto& f) {
         // With both bounds at 100, only the job created exactly then remains, which shows that
         // neither bound is exclusive.
         f.created_after = 100;
         f.created_before = 100;
       }),
       {"a"}},
      {"namespace never matches a job without one", filter([](auto& f) { f.namespace_ = "acme"; }), {"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.filter), c.ids) << c.name;
  // Four jobs exist, so an offset of 5 lies past the end and gives an empty page.
  EXPECT_EQ(list({}, 100, 5), std::vector<std::string>{});
  // A negative limit means no jobs and not an unlimited listing, while a negative offset counts as
  // 0.
  EXPECT_EQ(list({}, -1, 0), std::vector<std::string>{});
  EXPECT_EQ(list({}, 1, -3), std::vector<std::string>{"d"});

  // A job whose document says Running while its id sits in jobs:status:0 is not Pending.
  jobs.set_live_status(c, JobStatus::Pending, JobStatus::Running);
  // The status in the document decides. "c" is found through the set but says Running, so it is
  // dropped.
  EXPECT_EQ(list(filter([](auto& f) { f.status = 0; })), (std::vector<std::string>{"b", "a"}));

  // Keyset: ties by id descending, never repeating the cursor's job.
  auto first = redis_list_jobs_after(backend, {}, 2, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  // "c" comes before "b" at time 200 because its id is higher. The cursor (200,"c") then continues
  // with "b", the tie below it, and "a".
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"d", "c"}));
  auto next = redis_list_jobs_after(backend, {}, 10, JobListCursor{200, "c"});
  ASSERT_TRUE(next);
  EXPECT_EQ(ids_of(*next), (std::vector<std::string>{"b", "a"}));

  // This page holds an archived job and a live one, and both come back without the payload and the
  // result.
  for (const Job& job : *first) {
    EXPECT_TRUE(job.payload.empty());
    EXPECT_FALSE(job.result);
  }
  // Reading the job by id gives the full document, so the listing left the large fields out of its
  // answer and not out of the store.
  auto whole = redis_get_job(backend, "c", std::nullopt);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->payload.empty());
  EXPECT_EQ((*whole)->result, Bytes{9});
}

// Covers the offset and keyset forms over the archive, where the order is by archive time and a
// namespace may hold just part of the entries.
TEST(RedisListings, ArchivedPagesByArchiveTimeAndNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  // Archive times 10..60; the namespace "acme" holds every second one.
  std::vector<std::string> order;
  for (int i = 1; i <= 6; ++i) {
    // Even numbers belong to "acme", so its jobs from newest to oldest are j6, j4 and j2.
    Job job = jobs.live(fmt::format("j{}", i), i, "q", i % 2 == 0 ? std::optional<std::string>("acme") : std::nullopt);
    jobs.archive(job, JobStatus::Complete, i * 10);
  }
  const auto ids = [](const Result<std::vector<Job>>& listed) {
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? ids_of(*listed) : std::vector<std::string>{};
  };
  const auto acme = std::optional<std::string>("acme");
  // The offset skips jobs that match. Without a namespace it passes over j6 and gives j5 and j4;
  // for "acme" it also passes over j6 but gives j4 and j2.
  EXPECT_EQ(ids(redis_list_archived(backend, 2, 1, std::nullopt)), (std::vector<std::string>{"j5", "j4"}));
  EXPECT_EQ(ids(redis_list_archived(backend, 2, 1, acme)), (std::vector<std::string>{"j4", "j2"}));
  EXPECT_EQ(ids(redis_list_archived(backend, 0, 0, acme)), std::vector<std::string>{});
  EXPECT_EQ(ids(redis_list_archived(backend, 0, 0, std::nullopt)), std::vector<std::string>{});
  // With a namespace the keyset form reads on until it has `limit` jobs of it.
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, std::nullopt, acme)), (std::vector<std::string>{"j6", "j4"}));
  // After j4 come j3, j2 and j1, of which j2 alone is in "acme". The page is shorter than its
  // limit because the archive ends.
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, JobListCursor{40, "j4"}, acme)), std::vector<std::string>{"j2"});
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, JobListCursor{50, "j5"}, std::nullopt)),
            (std::vector<std::string>{"j4", "j3"}));
  // A page whose documents are all gone is stepped over by the scores it still has.
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"DEL", jobs.key({"archived", "j5"}), jobs.key({"archived", "j3"})}));
  // The index entries of j5 and j3 remain while their documents are gone. No job has this
  // namespace, so the read has to reach the end of the index and stop there.
  EXPECT_EQ(ids(redis_list_archived_after(backend, 1, JobListCursor{60, "j6"}, std::string("none"))),
            std::vector<std::string>{});
  // From j6 the next entry is j5, which has no document. The read must move on to j4 and not take
  // the empty page for the end.
  EXPECT_EQ(ids(redis_list_archived_after(backend, 1, JobListCursor{60, "j6"}, acme)), std::vector<std::string>{"j4"});
}

// Without a namespace the numbers are the sizes of index sets, and with one they come from the
// status in each document. The two differ for a live job whose document already says Complete.
TEST(RedisStatistics, SetCardinalitiesWithoutANamespaceDocumentsWithOne) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  Job p = jobs.live("p", 1, "a:b", "acme");
  Job r = jobs.live("r", 2, "a:b", "acme");
  Job done = jobs.live("done", 3, "a:b");
  Job live_complete = jobs.live("lc", 4, "other", "acme");
  Job dead = jobs.live("dead", 5, "other", "acme");
  jobs.set_live_status(r, JobStatus::Running);
  jobs.archive(done, JobStatus::Complete, 10);
  // The job gets the finished status without being moved to the archive, which is the case where
  // the two ways of counting part.
  jobs.set_live_status(live_complete, JobStatus::Complete);  // still a live document
  jobs.archive(dead, JobStatus::Dead, 11);

  struct Case {
    std::optional<std::string> ns;
    QueueStats all;
    QueueStats queue_ab;
  };
  // pending, running, completed, failed, dead, cancelled
  const std::vector<Case> cases{
      {std::nullopt, {1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 0, 0}},
      {"acme", {1, 1, 1, 0, 1, 0}, {1, 1, 0, 0, 0, 0}},  // the live Complete document counts here
      {"nobody", {}, {}},
  };
  // The first two rows both say one completed job but mean different ones. Without a namespace it
  // is the archived "done"; for "acme" it is the live "lc", since "done" has no namespace.
  for (const Case& c : cases) {
    auto stats = redis_stats(backend, c.ns);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(*stats, c.all) << c.ns.value_or("-");
    // The queue name holds ":", the separator of the keys, so it must not be split. "lc" is in
    // another queue, which makes the completed count for "acme" 0 here.
    auto by_queue = redis_stats_by_queue(backend, "a:b", c.ns);
    ASSERT_TRUE(by_queue) << by_queue.error().display();
    EXPECT_EQ(*by_queue, c.queue_ab) << c.ns.value_or("-");
  }
  auto queues = redis_stats_all_queues(backend, std::nullopt);
  ASSERT_TRUE(queues) << queues.error().display();
  ASSERT_EQ(queues->size(), 2u);  // "a:b" whole, once although it has live and archived jobs
  EXPECT_EQ(queues->at("a:b"), (QueueStats{1, 1, 1, 0, 0, 0}));
  // Completed is 0 because "lc" is not in the archive. Read for "acme", the same queue shows 1
  // below.
  EXPECT_EQ(queues->at("other"), (QueueStats{0, 0, 0, 0, 1, 0}));
  auto acme_queues = redis_stats_all_queues(backend, std::string("acme"));
  ASSERT_TRUE(acme_queues);
  EXPECT_EQ(acme_queues->at("other"), (QueueStats{0, 0, 1, 0, 1, 0}));

  EXPECT_EQ(redis_count_pending_by_queue(backend, "a:b"), 1);
  EXPECT_EQ(redis_count_in_namespace(backend, std::string("acme"), JobStatus::Running), 1);
  // No namespace means the jobs that have none. The one pending job is in "acme", so the answer is
  // 0.
  EXPECT_EQ(redis_count_in_namespace(backend, std::nullopt, JobStatus::Pending), 0);
  // Here no namespace means no filter: the running job belongs to "acme" and is still counted.
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::nullopt), 1);
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::string("acme")), 1);
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::string("else")), 0);
}

// Queue names are found from keys, so a search that went beyond the prefix would report the queues
// of another keyspace.
TEST(RedisStatistics, QueueDiscoveryStaysUnderAPrefixHoldingGlobCharacters) {
  TARVOK_REDIS_TEST_KEYS(keys);
  // A neighbour whose keys the glob "<prefix>*" would match if the prefix were not escaped.
  const std::string glob_prefix = keys.prefix() + "t*[a]:";
  // In the unescaped glob "*" would match "x" and "[a]" would match "a", so "t*[a]:" would take in
  // "txa:".
  const std::string neighbour = keys.prefix() + "txa:";
  auto backend = open_redis_backend(testing::redis_test_url(), glob_prefix);
  ASSERT_TRUE(backend) << backend.error().display();
  auto other = open_redis_backend(testing::redis_test_url(), neighbour);
  ASSERT_TRUE(other) << other.error().display();
  // Each keyspace gets one job in a queue of its own, so a leak would show as a second queue.
  ASSERT_TRUE(redis_enqueue(*other, request("theirs")));
  ASSERT_TRUE(redis_enqueue(*backend, request("ours")));
  auto queues = redis_stats_all_queues(*backend, std::nullopt);
  ASSERT_TRUE(queues) << queues.error().display();
  ASSERT_EQ(queues->size(), 1u);
  EXPECT_TRUE(queues->contains("ours"));
}

// The namespaces whose statistics the history tests read: none, one with live and archived jobs,
// one with archived jobs only (its name holds ':') and one without jobs.
const std::vector<std::optional<std::string>> kStatisticsNamespaces{std::nullopt, "acme", "b:c", "nobody"};

// Every listing and statistics call, written out, so two states of one keyspace compare whole.
std::string every_read(const RedisBackend& backend) {
  // The same helper as in the listing test: it applies the given changes to a default filter.
  const auto filter = [](auto&& set) {
    JobListFilter f;
    set(f);
    return f;
  };
  // The filters range from none over single fields to pairs of them, so that reads through
  // different indexes are compared, as well as filters that need the documents.
  const std::vector<std::pair<const char*, JobListFilter>> filters{
      {"none", {}},
      {"complete", filter([](auto& f) { f.status = 2; })},
      {"failed", filter([](auto& f) { f.status = 3; })},
      {"pending", filter([](auto& f) { f.status = 0; })},
      {"queue r", filter([](auto& f) { f.queue = "r"; })},
      {"task t2", filter([](auto& f) { f.task_name = "t2"; })},
      {"task t, queue q", filter([](auto& f) {
         f.task_name = "t";
         f.queue = "q";
       })},
      {"queue q, complete", filter([](auto& f) {
         f.queue = "q";
         f.status = 2;
       })},
      {"acme", filter([](auto& f) { f.namespace_ = "acme"; })},
      {"metadata", filter([](auto& f) { f.metadata_like = "k"; })},
      {"error", filter([](auto& f) { f.error_like = ""; })},
      {"created 200..400", filter([](auto& f) {
         f.created_after = 200;
         f.created_before = 400;
       })},
      {"created up to 300, queue q", filter([](auto& f) {
         f.created_before = 300;
         f.queue = "q";
       })},
  };
  std::string out;
  // An error is written out like a result, so a call that starts to fail changes the text as well.
  const auto add = [&](const std::string& label, const Result<std::vector<Job>>& listed) {
    out += label + ":";
    if (!listed) {
      out += " error " + listed.error().display();
    } else {
      for (const Job& job : *listed) out += " " + job.id;
    }
    out += "\n";
  };
  for (const auto& [name, f] : filters) {
    // The pages are a whole listing, a short first page, one from the middle, one further on that
    // may be empty, and one with limit 0.
    for (const auto& [limit, offset] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 0}, {2, 0}, {3, 2}, {2, 5}, {0, 0}}) {
      add(fmt::format("{} offset {} limit {}", name, offset, limit), redis_list_jobs(backend, f, limit, offset));
    }
    // Keyset pages of two to the end.
    std::optional<JobListCursor> cursor;
    // The bound keeps a cursor that fails to move from looping for good. The 13 jobs of the
    // history test need at most seven pages of two.
    for (int page = 0; page < 20; ++page) {
      auto listed = redis_list_jobs_after(backend, f, 2, cursor);
      add(fmt::format("{} keyset page {}", name, page), listed);
      // A page with fewer than two jobs is the last one, and an error ends the walk too.
      if (!listed || listed->size() < 2) break;
      // The next page starts after the last job shown, by its creation time and id.
      cursor = JobListCursor{listed->back().created_at, listed->back().id};
    }
  }
  const auto counts = [](const QueueStats& s) {
    return fmt::format("{} {} {} {} {} {}", s.pending, s.running, s.completed, s.failed, s.dead, s.cancelled);
  };
  auto stats = redis_stats(backend, std::nullopt);
  out += "stats: " + (stats ? counts(*stats) : stats.error().display()) + "\n";
  auto queue = redis_stats_by_queue(backend, "q", std::nullopt);
  out += "stats q: " + (queue ? counts(*queue) : queue.error().display()) + "\n";
  for (const std::optional<std::string>& ns : kStatisticsNamespaces) {
    const std::string of = ns ? " of " + *ns : "";
    auto queues = redis_stats_all_queues(backend, ns);
    if (!queues) return out + "all queues" + of + ": " + queues.error().display();
    // The queues arrive in a hash map without a fixed order. Copying them into a sorted map keeps
    // equal states equal as text.
    for (const auto& [name, s] : std::map(queues->begin(), queues->end()))
      out += "queue " + name + of + ": " + counts(s) + "\n";
    // The statistics without a namespace were already written above the loop.
    if (!ns) continue;
    auto ns_stats = redis_stats(backend, ns);
    out += "stats" + of + ": " + (ns_stats ? counts(*ns_stats) : ns_stats.error().display()) + "\n";
    for (const char* name : {"q", "r"}) {
      auto in_queue = redis_stats_by_queue(backend, name, ns);
      out += fmt::format("stats {}{}: ", name, of) + (in_queue ? counts(*in_queue) : in_queue.error().display()) + "\n";
    }
  }
  return out;
}

// A namespace's statistics as a walk of every live and archived document counts them: by the
// document's namespace, queue and status.
void expect_namespace_statistics_of_every_document(const RedisBackend& backend, RedisConnection& conn) {
  // This is the slow count the statistics have to agree with, taken from the documents without the
  // help of the indexes under test.
  auto every = redis_load_all_listed_jobs(backend, conn);
  ASSERT_TRUE(every) << every.error().display();
  const auto add = [](QueueStats& s, JobStatus status) {
    // The counters stand in the order of the status codes, from 0 for pending to 5 for cancelled.
    // Another order here would count jobs under the wrong status.
    std::int64_t* counters[] = {&s.pending, &s.running, &s.completed, &s.failed, &s.dead, &s.cancelled};
    ++*counters[job_status_code(status)];
  };
  for (const std::optional<std::string>& ns : kStatisticsNamespaces) {
    // Without a namespace the statistics are set sizes and leave out a live Complete document, so
    // a count by documents would not match them.
    if (!ns) continue;
    QueueStats whole;
    std::unordered_map<std::string, QueueStats> by_queue;
    for (const Job& job : *every) {
      // Jobs without a namespace differ from each name tested here and are left out.
      if (job.namespace_ != ns) continue;
      add(whole, job.status);
      add(by_queue[job.queue], job.status);
    }
    EXPECT_EQ(redis_stats(backend, ns), whole) << *ns;
    EXPECT_EQ(redis_stats_all_queues(backend, ns), by_queue) << *ns;
    for (const char* queue : {"q", "r", "unknown"}) {
      // A queue without jobs, such as "unknown", must give zeros and not an error.
      EXPECT_EQ(redis_stats_by_queue(backend, queue, ns), by_queue.contains(queue) ? by_queue[queue] : QueueStats{})
          << *ns << " " << queue;
    }
  }
}

// Takes a snapshot of the reads with the indexes in place, deletes the indexes, and expects the
// same answers and the same rebuilt contents. Then it damages single entries and expects the reads
// to hold. The order matters, since each stage builds on the keyspace the one before left.
TEST(RedisHistoryIndexes, AKeyspaceWrittenWithoutThemAnswersAsOneWrittenWithThem) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  // Live jobs, and archived ones of every finished status, two queues and two tasks; creation
  // times repeat, so the order of jobs created at the same time shows.
  jobs.live("live-1", 300, "q");
  Job running = jobs.live("live-2", 200, "r", "acme");
  jobs.live("live-3", 300, "q");
  jobs.live("live-4", 300, "r");
  Job live_complete = jobs.live("live-5", 100, "q", "acme");
  jobs.set_live_status(running, JobStatus::Running);
  jobs.set_live_status(live_complete, JobStatus::Complete);  // a live document: its status counts
  struct Archived {
    const char* id;
    std::int64_t created_at;
    const char* queue;
    const char* task;
    JobStatus status;
    std::optional<std::int64_t> completed_at;
  };
  // Three jobs share the creation time 300 and live jobs share it too. "a6" has no completion
  // time, so archiving without one is covered as well.
  const std::vector<Archived> archived{
      {"a1", 300, "q", "t", JobStatus::Complete, 900},  {"a2", 300, "q", "t2", JobStatus::Complete, 800},
      {"a3", 300, "r", "t", JobStatus::Failed, 850},    {"a4", 200, "q", "t2", JobStatus::Dead, 700},
      {"a5", 200, "q", "t", JobStatus::Failed, 950},    {"a6", 100, "r", "t", JobStatus::Cancelled, std::nullopt},
      {"a7", 400, "q", "t", JobStatus::Complete, 1000}, {"a8", 100, "q", "t2", JobStatus::Complete, 600},
  };
  for (std::size_t i = 0; i < archived.size(); ++i) {
    const Archived& a = archived[i];
    std::optional<std::string> ns;
    // Positions 0, 3 and 6 go to "acme" and 4 and 7 to "b:c", which leaves a2, a3 and a6 without a
    // namespace.
    if (i % 3 == 0) ns = "acme";
    if (i == 4 || i == 7) ns = "b:c";
    Job job = jobs.live(a.id, a.created_at, a.queue, ns);
    job.task_name = a.task;
    // Metadata goes to every second job and an error to those that did not complete, so the two
    // text filters select different jobs.
    if (i % 2 == 0) job.metadata = R"({"k":1})";
    if (a.status != JobStatus::Complete) job.error = "boom";
    jobs.archive(job, a.status, a.completed_at);
  }
  RedisConnection& conn = jobs.conn();
  // A purge takes the job out of every index, so they still answer.
  Job purged = jobs.live("gone", 250, "r");
  jobs.archive(purged, JobStatus::Failed, 990);
  ASSERT_TRUE(redis_purge_archived_job(backend, conn, purged, true));
  for (const auto& [index, counterpart] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {archived_by_created_key(backend), std::nullopt},
           {archived_by_created_status_key(backend, 3), jobs.key({"archived:status:3"})},
           {archived_by_created_queue_key(backend, "r"), jobs.key({"archived:by_queue:r"})}}) {
    // An index counts as ready when it holds as many entries as what it is compared with. An entry
    // left behind by the purge would make it unusable.
    auto ready = redis_archive_index_ready(backend, conn, index, counterpart);
    ASSERT_TRUE(ready) << ready.error().display();
    EXPECT_TRUE(*ready) << index;
  }
  // The reference text for the comparisons further down, taken while the indexes are complete.
  const std::string indexed = every_read(backend);
  expect_namespace_statistics_of_every_document(backend, conn);

  // A keyspace an older version wrote: none of the new keys, and the namespace index of the
  // archive not filled. The first read fills them.
  const auto index_contents = [&] {
    std::map<std::string, std::vector<std::string>> contents;
    for (const std::string& key : testing::keys_under(conn, jobs.key({"archived:by_created"}))) {
      // Keys with this ending are markers that a fill has run. They are not indexes and are left
      // out of the comparison.
      if (!key.ends_with(":backfilled")) contents[key] = testing::members(conn, key);
    }
    return contents;
  };
  const auto written = index_contents();
  // all, four statuses, two queues, two tasks, and the queue-status pairs
  ASSERT_EQ(written.size(), 1u + 4 + 2 + 2 + 5);
  const auto namespace_contents = [&] {
    std::map<std::string, std::vector<std::string>> contents;
    for (const std::string& key : testing::keys_under(conn, jobs.key({"archived:by_ns"}))) {
      if (!key.ends_with(":backfilled")) contents[key] = testing::members(conn, key);
    }
    return contents;
  };
  const auto namespaces_written = namespace_contents();
  ASSERT_EQ(namespaces_written.size(), 3u);  // the default namespace, acme and b:c
  // The markers are deleted together with the indexes. If they stayed, the empty indexes would
  // pass for filled ones.
  RedisCommand forget{"DEL", queue_names_key(backend), jobs.key({"queues:names:backfilled"}),
                      jobs.key({"archived:by_created:backfilled"}), archived_namespace_fill_marker(backend)};
  for (const auto& [key, members] : written) forget.arg(key);
  for (const auto& [key, members] : namespaces_written) forget.arg(key);
  ASSERT_TRUE(conn.run_command(forget));
  // This read has to come first, because it is what fills the indexes that the next two lines
  // compare.
  EXPECT_EQ(every_read(backend), indexed);
  EXPECT_EQ(index_contents(), written);
  EXPECT_EQ(namespace_contents(), namespaces_written);
  expect_namespace_statistics_of_every_document(backend, conn);
  // The queue names are filled again as well, each once, although both queues hold live and
  // archived jobs.
  EXPECT_EQ(testing::members(conn, queue_names_key(backend)), (std::vector<std::string>{"q", "r"}));

  // An older writer archived a job without indexing it: the counts differ, the documents answer.
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZREM", archived_by_created_key(backend), "a5"}));
  auto ready = redis_archive_index_ready(backend, conn, archived_by_created_key(backend), std::nullopt);
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_FALSE(*ready);
  // With the index not ready, the reads go to the documents, and "a5" still appears in its place.
  EXPECT_EQ(every_read(backend), indexed);

  // A live id that a writer left out of jobs:all still lists under its status, by its document.
  JobListFilter pending;
  pending.status = job_status_code(JobStatus::Pending);
  // Reads the pending jobs through both the offset and the keyset form, since each has to cope
  // with the missing entry.
  const auto pending_pages = [&] {
    return std::pair(ids_of(*redis_list_jobs(backend, pending, 100, 0)),
                     ids_of(*redis_list_jobs_after(backend, pending, 100, std::nullopt)));
  };
  const auto listed = pending_pages();
  // The three are live-1, live-3 and live-4. live-2 is running and live-5 says Complete.
  ASSERT_EQ(listed.first.size(), 3u);
  // The id stays in the set of its status, and the document still gives the creation time that
  // orders it.
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZREM", jobs.key({"jobs:all"}), "live-3"}));
  EXPECT_EQ(pending_pages(), listed);
}

}  // namespace
}  // namespace tarvok

// Listings, keyset paging, statistics and counts of the Redis backend on the real server.
#include <gtest/gtest.h>

#include <algorithm>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/stats.hpp"
#include "storage/sqlite/store_fixture.hpp"

namespace tarvok {
namespace {

using testing::request;

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(job.id);
  return out;
}

TEST(RedisKeysetPaging, ACursorWhoseMemberWasDeletedContinuesWithoutRepeatingOrSkipping) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::string key = redis_key(backend, {"paging"});
  // Descending order: (20,"b") (20,"ab") (20,"a") (10,"z") (10,"y") (5,"k").
  for (const auto& [score, member] : std::vector<std::pair<std::int64_t, std::string>>{
           {20, "a"}, {20, "ab"}, {20, "b"}, {10, "y"}, {10, "z"}, {5, "k"}}) {
    ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", key}.arg(score).arg(member)));
  }
  struct Case {
    std::optional<ListCursor> after;
    std::int64_t limit;
    std::vector<std::string> page;
    bool delete_cursor_first;
  };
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
      ASSERT_TRUE(conn.run_command(RedisCommand{"ZREM", key, c.after->id}));
    }
    auto page = redis_page_by_score(conn, key, c.after, c.limit);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(*page, c.page) << (c.after ? c.after->id : "top") << " limit " << c.limit;
  }
}

TEST(RedisListings, FiltersBoundsPagesAndTheListedForm) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  Job a = jobs.live("a", 100, "q");
  Job b = jobs.live("b", 200, "q", "acme");
  Job c = jobs.live("c", 200, "r");
  Job d = jobs.live("d", 300, "q");
  a.metadata = R"({"k":1})";
  jobs.set_live_status(a, JobStatus::Pending);
  jobs.archive(d, JobStatus::Failed, 400);
  d.error = "boom";
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"SET", jobs.key({"archived", "d"}), encode_job_json(d)}));

  const auto list = [&](JobListFilter filter, std::int64_t limit = 100, std::int64_t offset = 0) {
    auto listed = redis_list_jobs(backend, filter, limit, offset);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? ids_of(*listed) : std::vector<std::string>{};
  };
  const auto filter = [](auto&& set) {
    JobListFilter f;
    set(f);
    return f;
  };
  // Jobs created at the same time keep their candidate order in the offset listing.
  auto all = list({});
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
         f.created_after = 100;
         f.created_before = 100;
       }),
       {"a"}},
      {"namespace never matches a job without one", filter([](auto& f) { f.namespace_ = "acme"; }), {"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.filter), c.ids) << c.name;
  EXPECT_EQ(list({}, 100, 5), std::vector<std::string>{});
  EXPECT_EQ(list({}, -1, 0), std::vector<std::string>{});
  EXPECT_EQ(list({}, 1, -3), std::vector<std::string>{"d"});

  // A job whose document says Running while its id sits in jobs:status:0 is not Pending.
  jobs.set_live_status(c, JobStatus::Pending, JobStatus::Running);
  EXPECT_EQ(list(filter([](auto& f) { f.status = 0; })), (std::vector<std::string>{"b", "a"}));

  // Keyset: ties by id descending, never repeating the cursor's job.
  auto first = redis_list_jobs_after(backend, {}, 2, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"d", "c"}));
  auto next = redis_list_jobs_after(backend, {}, 10, JobListCursor{200, "c"});
  ASSERT_TRUE(next);
  EXPECT_EQ(ids_of(*next), (std::vector<std::string>{"b", "a"}));

  for (const Job& job : *first) {
    EXPECT_TRUE(job.payload.empty());
    EXPECT_FALSE(job.result);
  }
  auto whole = redis_get_job(backend, "c", std::nullopt);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->payload.empty());
  EXPECT_EQ((*whole)->result, Bytes{9});
}

TEST(RedisListings, ArchivedPagesByArchiveTimeAndNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  testing::JobWriter jobs(backend);
  // Archive times 10..60; the namespace "acme" holds every second one.
  std::vector<std::string> order;
  for (int i = 1; i <= 6; ++i) {
    Job job = jobs.live(fmt::format("j{}", i), i, "q", i % 2 == 0 ? std::optional<std::string>("acme") : std::nullopt);
    jobs.archive(job, JobStatus::Complete, i * 10);
  }
  const auto ids = [](const Result<std::vector<Job>>& listed) {
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? ids_of(*listed) : std::vector<std::string>{};
  };
  const auto acme = std::optional<std::string>("acme");
  EXPECT_EQ(ids(redis_list_archived(backend, 2, 1, std::nullopt)), (std::vector<std::string>{"j5", "j4"}));
  EXPECT_EQ(ids(redis_list_archived(backend, 2, 1, acme)), (std::vector<std::string>{"j4", "j2"}));
  EXPECT_EQ(ids(redis_list_archived(backend, 0, 0, acme)), std::vector<std::string>{});
  EXPECT_EQ(ids(redis_list_archived(backend, 0, 0, std::nullopt)), std::vector<std::string>{});
  // With a namespace the keyset form reads on until it has `limit` jobs of it.
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, std::nullopt, acme)), (std::vector<std::string>{"j6", "j4"}));
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, JobListCursor{40, "j4"}, acme)), std::vector<std::string>{"j2"});
  EXPECT_EQ(ids(redis_list_archived_after(backend, 2, JobListCursor{50, "j5"}, std::nullopt)),
            (std::vector<std::string>{"j4", "j3"}));
  // A page whose documents are all gone is stepped over by the scores it still has.
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"DEL", jobs.key({"archived", "j5"}), jobs.key({"archived", "j3"})}));
  EXPECT_EQ(ids(redis_list_archived_after(backend, 1, JobListCursor{60, "j6"}, std::string("none"))),
            std::vector<std::string>{});
  EXPECT_EQ(ids(redis_list_archived_after(backend, 1, JobListCursor{60, "j6"}, acme)), std::vector<std::string>{"j4"});
}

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
  for (const Case& c : cases) {
    auto stats = redis_stats(backend, c.ns);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(*stats, c.all) << c.ns.value_or("-");
    auto by_queue = redis_stats_by_queue(backend, "a:b", c.ns);
    ASSERT_TRUE(by_queue) << by_queue.error().display();
    EXPECT_EQ(*by_queue, c.queue_ab) << c.ns.value_or("-");
  }
  auto queues = redis_stats_all_queues(backend, std::nullopt);
  ASSERT_TRUE(queues) << queues.error().display();
  ASSERT_EQ(queues->size(), 2u);  // "a:b" whole, once although it has live and archived jobs
  EXPECT_EQ(queues->at("a:b"), (QueueStats{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(queues->at("other"), (QueueStats{0, 0, 0, 0, 1, 0}));
  auto acme_queues = redis_stats_all_queues(backend, std::string("acme"));
  ASSERT_TRUE(acme_queues);
  EXPECT_EQ(acme_queues->at("other"), (QueueStats{0, 0, 1, 0, 1, 0}));

  EXPECT_EQ(redis_count_pending_by_queue(backend, "a:b"), 1);
  EXPECT_EQ(redis_count_in_namespace(backend, std::string("acme"), JobStatus::Running), 1);
  EXPECT_EQ(redis_count_in_namespace(backend, std::nullopt, JobStatus::Pending), 0);
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::nullopt), 1);
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::string("acme")), 1);
  EXPECT_EQ(redis_count_running_by_task(backend, r.task_name, std::string("else")), 0);
}

TEST(RedisStatistics, QueueDiscoveryStaysUnderAPrefixHoldingGlobCharacters) {
  TARVOK_REDIS_TEST_KEYS(keys);
  // A neighbour whose keys the glob "<prefix>*" would match if the prefix were not escaped.
  const std::string glob_prefix = keys.prefix() + "t*[a]:";
  const std::string neighbour = keys.prefix() + "txa:";
  auto backend = open_redis_backend(testing::redis_test_url(), glob_prefix);
  ASSERT_TRUE(backend) << backend.error().display();
  auto other = open_redis_backend(testing::redis_test_url(), neighbour);
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(redis_enqueue(*other, request("theirs")));
  ASSERT_TRUE(redis_enqueue(*backend, request("ours")));
  auto queues = redis_stats_all_queues(*backend, std::nullopt);
  ASSERT_TRUE(queues) << queues.error().display();
  ASSERT_EQ(queues->size(), 1u);
  EXPECT_TRUE(queues->contains("ours"));
}

}  // namespace
}  // namespace tarvok

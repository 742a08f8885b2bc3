// Periodic task registrations through the storage handle, on every backend that has them.
#include <algorithm>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// Checks how registering, pausing, advancing, listing and deleting a periodic task act on its
// stored row. The tests build entries with entry(), which are due at 1000 unless changed, write
// them through store(), and read the rows back with named() or a due listing. A task is identified
// by its name together with its namespace. The calls inside a test build on each other, so the
// expected next_run and enabled values depend on their order.
class PeriodicStore : public BackendStoreTest {
 protected:
  PeriodicEntry entry(std::string name = "p", std::optional<std::string> ns = std::nullopt) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "t";
    e.cron_expr = "* * * * *";
    e.args = Bytes{1};
    e.queue = "q";
    e.enabled = true;
    e.next_run = 1000;
    e.namespace_ = std::move(ns);
    return e;
  }
  // Without a namespace, list_periodic gives only the tasks that have none, whereas
  // list_due_periodic without one covers every namespace.
  std::vector<PeriodicEntry> named(const std::string& name, const std::optional<std::string>& ns = std::nullopt) {
    auto all = ok(store().list_periodic(ns));
    std::erase_if(all, [&](const PeriodicEntry& e) { return e.name != name; });
    return all;
  }
};

TEST_P(PeriodicStore, ReRegistrationReplacesNextRunOnlyWhenTheScheduleChanged) {
  struct Case {
    const char* what;
    std::string cron;
    std::optional<std::string> stored_zone;
    std::optional<std::string> zone;
    bool replaced;
  };
  const Case cases[] = {
      {"same schedule", "* * * * *", std::nullopt, std::nullopt, false},
      {"same schedule with a zone", "* * * * *", "Europe/Paris", "Europe/Paris", false},
      {"cron changed", "0 * * * *", std::nullopt, std::nullopt, true},
      {"zone added", "* * * * *", std::nullopt, "UTC", true},
      {"zone removed", "* * * * *", "UTC", std::nullopt, true},
      {"zone changed", "* * * * *", "UTC", "Asia/Tokyo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's label doubles as the task name, so each case has a row of its own in the shared
    // store.
    PeriodicEntry first = entry(c.what);
    first.timezone = c.stored_zone;
    ok(store().register_periodic(first));
    PeriodicEntry again = entry(c.what);
    again.cron_expr = c.cron;
    again.timezone = c.zone;
    // The stored row says 1000 and this one proposes 5000, so the value read back tells which of
    // the two was kept.
    again.next_run = 5000;
    ok(store().register_periodic(again));
    auto stored = named(c.what);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].next_run, c.replaced ? 5000 : 1000);
    EXPECT_EQ(stored[0].cron_expr, c.cron);
    EXPECT_EQ(stored[0].timezone, c.zone);
  }
}

TEST_P(PeriodicStore, ReRegistrationKeepsPauseAndLastRunAndClearsArgs) {
  ok(store().register_periodic(entry()));
  EXPECT_TRUE(ok(store().set_periodic_enabled("p", false, std::nullopt)));
  // Moves the task on from its expected next_run of 1000: last_run becomes 900 and next_run 2000.
  EXPECT_TRUE(ok(store().advance_periodic("p", 900, 2000, 1000, std::nullopt)));
  PeriodicEntry again = entry();
  again.args.reset();
  again.task_name = "t2";
  // This entry says enabled and next_run 1000, yet the stored pause and the advanced 2000 must
  // survive, because the schedule is the same. The task name and the missing args do replace what
  // was stored.
  ok(store().register_periodic(again));
  auto listed = named("p").at(0);
  EXPECT_FALSE(listed.enabled);
  EXPECT_EQ(listed.args, std::nullopt);
  EXPECT_EQ(listed.task_name, "t2");
  EXPECT_EQ(listed.last_run, 900);
  EXPECT_EQ(listed.next_run, 2000);
  // 5000 is past the stored 2000, so the pause alone keeps the task out of the listing.
  EXPECT_TRUE(ok(store().list_due_periodic(5000, std::nullopt)).empty());  // paused

  PeriodicEntry with_kwargs = entry("k");
  with_kwargs.kwargs = Bytes{2};
  auto refused = store().register_periodic(with_kwargs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: periodic task 'k': kwargs is reserved; fold keyword arguments into args");
  // The refusal comes before anything is written, so no row is left behind.
  EXPECT_TRUE(named("k").empty());
}

TEST_P(PeriodicStore, NamespacesDueListingAndGuardedAdvance) {
  ok(store().register_periodic(entry("p")));
  ok(store().register_periodic(entry("p", "a")));
  PeriodicEntry later = entry("later", "a");
  later.next_run = 9000;
  ok(store().register_periodic(later));
  ok(store().register_periodic(entry("off")));
  EXPECT_TRUE(ok(store().set_periodic_enabled("off", false, std::nullopt)));
  // An unknown name is answered with false, not with an error.
  EXPECT_FALSE(ok(store().set_periodic_enabled("missing", false, std::nullopt)));

  auto due = ok(store().list_due_periodic(1000, std::nullopt));
  std::vector<std::string> names;
  for (const auto& e : due) names.push_back(e.name + "/" + e.namespace_.value_or("-"));
  // Sorted so that the test does not depend on the order in which a backend lists tasks.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"p/-", "p/a"}));
  EXPECT_EQ(ok(store().list_due_periodic(1000, "a")).size(), 1u);

  // Of two schedulers that saw the task due, only one advances it.
  EXPECT_TRUE(ok(store().advance_periodic("p", 1000, 2000, 1000, std::nullopt)));
  // The same call again still expects 1000, but the row now says 2000, so it changes nothing and
  // answers false.
  EXPECT_FALSE(ok(store().advance_periodic("p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(store().advance_periodic("missing", 1, 2, 1, std::nullopt)));
  auto p = named("p").at(0);
  EXPECT_EQ(p.last_run, 1000);
  EXPECT_EQ(p.next_run, 2000);
  EXPECT_EQ(named("p", "a").at(0).next_run, 1000);  // the namesake in namespace a is its own task
  // At 1999 the plain p is one short of its 2000, "later" waits for 9000 and "off" is paused.
  EXPECT_TRUE(ok(store().list_due_periodic(1999, std::nullopt)).size() == 1u);  // only a's p

  // Resuming puts the task back at its stored next_run.
  EXPECT_TRUE(ok(store().set_periodic_enabled("off", true, std::nullopt)));
  // These are p of namespace a and "off", both stored with 1000; the plain p is not due before
  // 2000.
  EXPECT_EQ(ok(store().list_due_periodic(1000, std::nullopt)).size(), 2u);

  EXPECT_TRUE(ok(store().delete_periodic("p", std::nullopt)));
  EXPECT_FALSE(ok(store().delete_periodic("p", std::nullopt)));
  // Deleting the plain p left its namesake in namespace a alone, next to "later".
  EXPECT_EQ(ok(store().list_periodic("a")).size(), 2u);
  EXPECT_EQ(ok(store().list_periodic(std::nullopt)).size(), 1u);  // "off" only
}

TARVOK_STORAGE_BACKENDS(PeriodicStore, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

#include <gtest/gtest.h>

#include "storage/sqlite/periodic.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqlitePeriodic : public SqliteStoreTest {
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
  std::int64_t next_run(const std::optional<std::string>& ns = std::nullopt) {
    return ok(sqlite_list_periodic(storage(), ns)).at(0).next_run;
  }
};

TEST_F(SqlitePeriodic, ReRegistrationReplacesNextRunOnlyWhenTheScheduleChanged) {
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
    exec("DELETE FROM periodic_tasks");
    PeriodicEntry first = entry();
    first.timezone = c.stored_zone;
    ok(sqlite_register_periodic(storage(), first));
    PeriodicEntry again = entry();
    again.cron_expr = c.cron;
    again.timezone = c.zone;
    again.next_run = 5000;
    ok(sqlite_register_periodic(storage(), again));
    EXPECT_EQ(next_run(), c.replaced ? 5000 : 1000);
    EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks"), 1);
  }
}

TEST_F(SqlitePeriodic, ReRegistrationKeepsPauseAndClearsArgs) {
  ok(sqlite_register_periodic(storage(), entry()));
  EXPECT_TRUE(ok(sqlite_set_periodic_enabled(storage(), "p", false, std::nullopt)));
  PeriodicEntry again = entry();
  again.args.reset();
  ok(sqlite_register_periodic(storage(), again));
  auto listed = ok(sqlite_list_periodic(storage(), std::nullopt)).at(0);
  EXPECT_FALSE(listed.enabled);
  EXPECT_EQ(listed.args, std::nullopt);
  EXPECT_EQ(listed.last_run, std::nullopt);

  PeriodicEntry with_kwargs = entry("k");
  with_kwargs.kwargs = Bytes{2};
  auto refused = sqlite_register_periodic(storage(), with_kwargs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: periodic task 'k': kwargs is reserved; fold keyword arguments into args");
  EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks WHERE name = 'k'"), 0);
}

TEST_F(SqlitePeriodic, NamespacesDueListingAndGuardedAdvance) {
  ok(sqlite_register_periodic(storage(), entry("p")));
  ok(sqlite_register_periodic(storage(), entry("p", "a")));
  PeriodicEntry later = entry("later", "a");
  later.next_run = 9000;
  ok(sqlite_register_periodic(storage(), later));
  ok(sqlite_register_periodic(storage(), entry("off")));
  EXPECT_TRUE(ok(sqlite_set_periodic_enabled(storage(), "off", false, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_set_periodic_enabled(storage(), "missing", false, std::nullopt)));

  auto due = ok(sqlite_list_due_periodic(storage(), 1000, std::nullopt));
  std::vector<std::string> names;
  for (const auto& e : due) names.push_back(e.name + "/" + e.namespace_.value_or("-"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"p/-", "p/a"}));
  EXPECT_EQ(ok(sqlite_list_due_periodic(storage(), 1000, "a")).size(), 1u);

  // Of two schedulers that saw the task due, only one advances it.
  EXPECT_TRUE(ok(sqlite_advance_periodic(storage(), "p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_advance_periodic(storage(), "p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_advance_periodic(storage(), "missing", 1, 2, 1, std::nullopt)));
  auto plain = ok(sqlite_list_periodic(storage(), std::nullopt));
  for (const auto& e : plain) {
    if (e.name == "p") {
      EXPECT_EQ(e.last_run, 1000);
      EXPECT_EQ(e.next_run, 2000);
    }
  }
  EXPECT_EQ(next_run("a"), 1000);  // the namesake in namespace a is its own task

  EXPECT_TRUE(ok(sqlite_delete_periodic(storage(), "p", std::nullopt)));
  EXPECT_FALSE(ok(sqlite_delete_periodic(storage(), "p", std::nullopt)));
  EXPECT_EQ(ok(sqlite_list_periodic(storage(), "a")).size(), 2u);
}

}  // namespace
}  // namespace tarvok::testing

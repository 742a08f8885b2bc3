#include "audit/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecorderTarget = "tarvok_core::audit::recorder";
constexpr std::string_view kAuditTarget = "tarvok::audit";

// A gate the fake storage can be held at, and a record of what reached it.
class FakeAuditStore {
 public:
  AuditWriterHooks hooks(std::chrono::milliseconds close_wait = 5s) {
    AuditWriterHooks h;
    h.append = [this](const std::vector<AuditRecord>& records) -> Result<void> {
      std::unique_lock lock(mu_);
      ++appends_entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return append_open_; });
      batches_.push_back(records);
      changed_.notify_all();
      if (fail_appends_) return std::unexpected(storage_error("disk on fire"));
      return {};
    };
    h.purge = [this](const std::string& ns, const AuditCutoffs& cutoffs) -> Result<std::uint64_t> {
      std::unique_lock lock(mu_);
      purges_.emplace_back(ns, cutoffs);
      changed_.notify_all();
      changed_.wait(lock, [&] { return purge_open_; });
      if (fail_purges_) return std::unexpected(storage_error("no such table"));
      return purge_count_;
    };
    h.close_wait = close_wait;
    return h;
  }

  void hold_appends() {
    set([&] { append_open_ = false; });
  }
  void release_appends() {
    set([&] { append_open_ = true; });
  }
  void hold_purges() {
    set([&] { purge_open_ = false; });
  }
  void release_purges() {
    set([&] { purge_open_ = true; });
  }
  void fail_appends() {
    set([&] { fail_appends_ = true; });
  }
  void fail_purges() {
    set([&] { fail_purges_ = true; });
  }
  void answer_purges_with(std::uint64_t n) {
    set([&] { purge_count_ = n; });
  }

  void wait_appends_entered(int n) {
    wait([&] { return appends_entered_ >= n; });
  }
  void wait_purges(std::size_t n) {
    wait([&] { return purges_.size() >= n; });
  }
  void wait_stored(std::size_t records) {
    wait([&] {
      std::size_t total = 0;
      for (const auto& b : batches_) total += b.size();
      return total >= records;
    });
  }

  std::vector<std::vector<AuditRecord>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::pair<std::string, AuditCutoffs>> purges() {
    std::lock_guard lock(mu_);
    return purges_;
  }

 private:
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    changed_.notify_all();
  }
  template <class P>
  void wait(P done) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, done)) << "the writer never got there";
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool append_open_ = true;
  bool purge_open_ = true;
  bool fail_appends_ = false;
  bool fail_purges_ = false;
  std::uint64_t purge_count_ = 0;
  int appends_entered_ = 0;
  std::vector<std::vector<AuditRecord>> batches_;
  std::vector<std::pair<std::string, AuditCutoffs>> purges_;
};

// Records with ids unique to the test, so log lines of other tests never match.
std::vector<AuditRecord> records_of(const std::string& tag, std::size_t n) {
  std::vector<AuditRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    AuditRecord r;
    r.id = tag + "-" + std::to_string(i);
    r.namespace_ = "ns";
    r.at_ms = 1;
    r.operation = "op";
    r.outcome = "OK";
    out.push_back(std::move(r));
  }
  return out;
}

std::string unique_tag(std::string_view what) {
  return std::string(what) + "-" + std::to_string(fast_random_u64());
}

// The captured lines of a target whose message contains `fragment`.
std::vector<std::pair<LogLevel, std::string>> lines_with(std::string_view target, std::string_view fragment) {
  std::vector<std::pair<LogLevel, std::string>> out;
  for (auto& line : tarvok::testing::captured_log()->of_target(target)) {
    if (line.second.find(fragment) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::shared_ptr<AuditRecorder> recorder_in(AuditSlot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.held ? slot.held->second : nullptr;
}

class AuditWriter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(tarvok::testing::captured_log(), nullptr); }
  void start(std::chrono::seconds retention = 3600s, std::optional<std::string> ns = "ns",
             std::chrono::milliseconds close_wait = 5s) {
    ASSERT_TRUE(AuditRecorder::start(slot_, store_.hooks(close_wait), std::move(ns), retention));
  }
  AuditSlot slot_;
  FakeAuditStore store_;
};

TEST_F(AuditWriter, StoresInBatchesOfAtMost256AndCloseFlushes) {
  store_.hold_appends();
  start();
  const std::string tag = unique_tag("batch");
  auto records = records_of(tag, 600);
  recorder_in(slot_)->submit({records[0]});
  store_.wait_appends_entered(1);
  recorder_in(slot_)->submit(std::vector<AuditRecord>(records.begin() + 1, records.end()));
  store_.release_appends();
  AuditRecorder::close(slot_);

  std::vector<std::size_t> sizes;
  std::vector<AuditRecord> stored;
  for (const auto& batch : store_.batches()) {
    sizes.push_back(batch.size());
    stored.insert(stored.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 256, 256, 87}));
  EXPECT_EQ(stored, records) << "everything, in order";
  EXPECT_TRUE(lines_with(kAuditTarget, tag).empty());
}

TEST_F(AuditWriter, AFullBufferAndAClosedRecorderGoToTheLog) {
  store_.hold_appends();
  start();
  const std::string tag = unique_tag("full");
  auto recorder = recorder_in(slot_);
  auto records = records_of(tag, 1 + kAuditChannelCapacity + 1);
  recorder->submit({records[0]});
  store_.wait_appends_entered(1);  // the writer holds the first; the channel is empty again
  recorder->submit(std::vector<AuditRecord>(records.begin() + 1, records.end()));

  const auto full = lines_with(kAuditTarget, tag);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].first, LogLevel::Warn);
  EXPECT_EQ(full[0].second, "audit buffer full: " + encode_audit_record_json(records.back()));

  store_.release_appends();
  AuditRecorder::close(slot_);
  const auto late = records_of(tag + "-late", 1);
  recorder->submit(late);
  const auto closed = lines_with(kAuditTarget, tag + "-late");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].second, "audit recorder closed: " + encode_audit_record_json(late[0]));
  store_.wait_stored(1 + kAuditChannelCapacity);
}

TEST_F(AuditWriter, AFailedAppendLogsTheBatchRecordByRecord) {
  store_.hold_purges();  // keeps the writer at its first prune until the records are queued
  store_.fail_appends();
  start();
  const std::string tag = unique_tag("failed");
  auto records = records_of(tag, 3);
  recorder_in(slot_)->submit(records);
  store_.release_purges();
  AuditRecorder::close(slot_);

  const auto errors = lines_with(kRecorderTarget, "could not store 3 record(s): ");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().first, LogLevel::Error);
  EXPECT_NE(errors.back().second.find("disk on fire"), std::string::npos) << errors.back().second;
  const auto logged = lines_with(kAuditTarget, tag);
  ASSERT_EQ(logged.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logged[i].second, "audit write failed: " + encode_audit_record_json(records[i]));
  }
}

TEST_F(AuditWriter, PrunesAtOnceWithTheFirstRetention) {
  store_.answer_purges_with(5);
  const std::int64_t before = now_ms();
  start(86400s, std::nullopt);
  store_.wait_purges(1);
  // A second start while recording is a no-op: no second writer, no other retention.
  ASSERT_TRUE(AuditRecorder::start(slot_, store_.hooks(), std::string("other"), 1s));
  AuditRecorder::close(slot_);

  const auto purges = store_.purges();
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].first, "default");
  EXPECT_EQ(purges[0].second.all, purges[0].second.read);
  EXPECT_GE(purges[0].second.all, before - 86400000);
  EXPECT_LE(purges[0].second.all, now_ms() - 86400000);
  EXPECT_FALSE(lines_with(kRecorderTarget, "audit: pruned 5 record(s) past the retention window in 'default'").empty());
}

TEST_F(AuditWriter, AFailedPruneIsAWarning) {
  store_.fail_purges();
  start(3600s, "prune-fails");
  store_.wait_purges(1);
  AuditRecorder::close(slot_);
  const auto warned = lines_with(kRecorderTarget, "audit: pruning 'prune-fails' failed: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, LogLevel::Warn);
}

TEST_F(AuditWriter, CloseOfABusyWriterWarnsAfterItsWaitAndTheWriterGoesOn) {
  store_.hold_appends();
  start(3600s, "ns", 200ms);
  const std::string tag = unique_tag("busy");
  auto records = records_of(tag, 2);
  recorder_in(slot_)->submit({records[0]});
  store_.wait_appends_entered(1);
  recorder_in(slot_)->submit({records[1]});

  const auto began = std::chrono::steady_clock::now();
  AuditRecorder::close(slot_);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(lines_with(kRecorderTarget,
                          "audit: the writer was still appending 200ms after close; records it had not stored are lost")
                   .empty());

  store_.release_appends();
  store_.wait_stored(2);  // the writer was not stopped: both still arrive
  EXPECT_TRUE(lines_with(kAuditTarget, tag).empty());
}

TEST_F(AuditWriter, CloseWithoutStartAndASecondCloseReturnAtOnce) {
  AuditRecorder::close(slot_);
  start();
  AuditRecorder::close(slot_);
  const auto began = std::chrono::steady_clock::now();
  AuditRecorder::close(slot_);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(recorder_in(slot_), nullptr);
}

TEST(AuditPruneCutoff, SubtractsTheRetentionSaturating) {
  EXPECT_EQ(audit_prune_cutoff(100000, 60s), 40000);
  EXPECT_EQ(audit_prune_cutoff(0, 1s), -1000);
  const std::chrono::seconds huge(std::numeric_limits<std::chrono::seconds::rep>::max());
  EXPECT_EQ(audit_prune_cutoff(5, huge), 5 - std::numeric_limits<std::int64_t>::max());
}

// The writer on a real SQLite file: the dashboard's records land in the queue's namespace.
TEST(AuditRecorderOnSqlite, DashboardActionsAreStoredAndPrunable) {
  tarvok::testing::TempDir dir;
  auto storage = Storage::open_sqlite(dir.file("audit.db"), 2, true);
  ASSERT_TRUE(storage) << storage.error().display();
  AuditSlot slot;
  ASSERT_TRUE(AuditRecorder::start(slot, audit_hooks_for(clone_storage(*storage)), std::nullopt, 86400s));
  AuditRecorder::record_dashboard_action(slot, "GET", "/api/jobs", 200, std::nullopt);
  AuditRecorder::record_dashboard_action(slot, "DELETE", "/api/topics/t/subscriptions/s", 204, std::string("u"));
  AuditRecorder::record_dashboard_action(slot, "POST", "/api/auth/login?next=/", 401, std::nullopt);
  AuditRecorder::close(slot);
  AuditRecorder::record_dashboard_action(slot, "POST", "/api/auth/logout", 200, std::nullopt);

  auto none_old = storage->purge_audit_log("default", AuditCutoffs{0, 0});
  ASSERT_TRUE(none_old) << none_old.error().display();
  EXPECT_EQ(*none_old, 0u);
  const std::int64_t later = now_ms() + 1000;
  auto removed = storage->purge_audit_log("default", AuditCutoffs{later, later});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 3u) << "two records of the DELETE, one of the login; nothing of the GET or after close";
}

}  // namespace
}  // namespace tarvok

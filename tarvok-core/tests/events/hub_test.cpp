/*
 * Drives an event hub through start, publish, sink_stats and shutdown, with scripted sinks in
 * place of networked ones. start_hub turns a list of specs into JSON, parses it, and hooks the hub
 * so that the sinks it builds are TestSinks, which record what they see in a Probe the test also
 * holds. A test publishes, waits on a probe's condition variable for a known state, then compares
 * counters, batches and captured log lines. A probe's mutex guards its fields while a delivery
 * thread may still write them; after shutdown(kLongDrain) the tests read them directly. Sink names
 * tie specs, probes, counters and log lines together.
 */
#include "events/hub.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/log_capture.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tarvok::events {
namespace {

using namespace std::chrono_literals;

// An upper limit, not a wait: shutdown returns once the delivery threads end. An hour keeps a slow
// machine from turning a pending delivery into a dropped_shutdown count.
constexpr auto kLongDrain = std::chrono::milliseconds(std::chrono::hours(1));

// ---- log capture ---------------------------------------------------------------------------

// A view of the shared capture holding the hub's lines.
class HubLog {
 public:
  explicit HubLog(tarvok::testing::CapturedLog* log) : log_(log) {}
  // Forgets the lines about these sinks (a repeated test reuses its names).
  void forget(const std::vector<std::string>& sinks) {
    std::vector<std::string> tags;
    // The quotes are part of the tag because the hub's lines write names that way. They also keep
    // one name from matching inside a longer one, as 'retry1' would inside 'retry10'.
    for (const auto& s : sinks) tags.push_back("'" + s + "'");
    log_->forget(kHubLogTarget, tags);
  }
  // The hub's lines about one sink.
  std::vector<std::string> about(std::string_view sink) {
    const std::string tag = "'" + std::string(sink) + "'";
    std::vector<std::string> out;
    for (const auto& [level, line] : log_->of_target(kHubLogTarget)) {
      if (line.find(tag) == std::string::npos) continue;
      // Checks the level as a side effect: a matching line at another level fails the calling test
      // even when its text is right.
      EXPECT_EQ(level, LogLevel::Warn) << line;
      out.push_back(line);
    }
    return out;
  }

 private:
  // Borrowed: HubLog has no destructor that frees it, so the capture must outlive this object.
  tarvok::testing::CapturedLog* log_;
};

// The lambda runs once, on the first call, and its result is kept for the rest of the process, a
// null one included. Null means that no capture could be had, which start_hub reports as a
// failure.
HubLog* capture() {
  static HubLog* log = [] {
    return tarvok::testing::captured_log() ? new HubLog(tarvok::testing::captured_log()) : nullptr;
  }();
  return log;
}

// ---- test sinks ---------------------------------------------------------------------------

enum class Behaviour { Deliver, Retry, Reject, Stall, Throw };

// What one test sink saw, shared with the test.
struct Probe {
  // Held by TestSink for each write to the fields below, and by wait while it evaluates its
  // predicate.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t calls = 0;
  // One entry per deliver call, retries included. The events of each call are appended to events
  // in the same order, so these sizes add up to events.size().
  std::vector<std::size_t> batch_sizes;
  std::vector<SharedEvent> events;
  std::string thread_name;  // of the thread that called deliver
  bool released = false;    // lets a stalled sink return
  // Set by TestSink's destructor. The test shares ownership of the probe, so it can still wait for
  // this after the hub has let go of the sink.
  bool destroyed = false;

  // The predicate runs with mu held, so it must not call anything that locks this probe again. A
  // false result means it still did not hold after 60 seconds, which turns a hang into a failed
  // assertion.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, pred);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      // Set under mu so that a sink between its check and its sleep cannot miss the change. It
      // stays set, so later Stall deliveries return at once.
      released = true;
    }
    cv.notify_all();
  }
  std::size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

// Each call is recorded before the behaviour is acted out, so a delivery that ends in a retry, a
// rejection or an exception is still visible in the probe.
class TestSink : public EventSink {
 public:
  TestSink(Behaviour b, std::shared_ptr<Probe> p) : behaviour_(b), probe_(std::move(p)) {}
  // May run on a delivery thread while the test sits in Probe::wait. Notifying after the unlock is
  // fine because probe_ is released after this body ends, so the Probe is still alive here.
  ~TestSink() override {
    {
      std::lock_guard lock(probe_->mu);
      probe_->destroyed = true;
    }
    probe_->cv.notify_all();
  }

  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    {
      std::unique_lock lock(probe_->mu);
      ++probe_->calls;
      // Linux limits a thread name to 16 bytes with its terminator, and pthread_getname_np reports
      // an error for a smaller buffer. If the call fails, the zeroed array yields an empty name.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      probe_->thread_name = name;
      probe_->batch_sizes.push_back(batch.size());
      probe_->events.insert(probe_->events.end(), batch.begin(), batch.end());
      // Announces the call before a Stall goes to sleep. Without it, a test waiting for calls == 1
      // would sit out its whole 60 seconds.
      probe_->cv.notify_all();
      // The wait gives up mu while it sleeps, so the test can read the probe and call release. It
      // has no time limit: a stalled delivery ends when released is set.
      if (behaviour_ == Behaviour::Stall) probe_->cv.wait(lock, [&] { return probe_->released; });
    }
    switch (behaviour_) {
      case Behaviour::Deliver:
      case Behaviour::Stall:
        return Delivered{};
      case Behaviour::Retry:
        return Retryable{"busy"};
      case Behaviour::Reject:
        return Rejected{"410 gone"};
      case Behaviour::Throw:
        throw std::runtime_error("sink bug");
    }
    return Delivered{};
  }

 private:
  Behaviour behaviour_;
  std::shared_ptr<Probe> probe_;
};

struct TestSinkSpec {
  // Not explicit, and with defaults, so brace lists such as {"healthy"} or {"slow",
  // Behaviour::Stall, "..."} turn into specs inside a call to start_hub.
  TestSinkSpec(std::string n, Behaviour b = Behaviour::Deliver, std::string e = {})
      : name(std::move(n)), behaviour(b), extra(std::move(e)) {}
  std::string name;
  Behaviour behaviour;
  // Pasted unchanged after the last fixed member, so it must be empty or begin with a comma, as in
  // ,"delivery":{"buffer":2}.
  std::string extra;  // more members of the sink's configuration
};

// A started hub whose sinks are test sinks, each with its probe.
struct TestHub {
  std::shared_ptr<EventHub> hub;
  std::map<std::string, std::shared_ptr<Probe>> probes;
  std::vector<std::pair<std::string, std::uint64_t>> backoffs;  // (sink, cap) per back-off, when hooked
  // The back-off hook runs on the hub's side while the test thread holds the same TestHub, so it
  // appends under this lock. The retry test reads the list after shutdown.
  std::mutex backoff_mu;

  Probe& probe(const std::string& name) { return *probes.at(name); }
  // Takes a fresh snapshot on each call and searches it by name. An unknown name fails the test
  // and returns zeroed counters instead of throwing.
  SinkStatsSnapshot stats(const std::string& name) const {
    for (const auto& r : hub->sink_stats()) {
      if (r.name == name) return r.stats;
    }
    ADD_FAILURE() << "no sink " << name;
    return {};
  }
};

// For {"healthy"} this gives
// {"source":"/test","sinks":[{"kind":"redis_streams","name":"healthy","url_env":"U","stream":"s"}]}.
// The kind has to satisfy the parser, but start_hub's hook builds a TestSink whatever it says.
// Names are not escaped, so they must contain no quote or backslash.
std::string config_text(const std::vector<TestSinkSpec>& specs) {
  std::string sinks;
  for (const auto& s : specs) {
    if (!sinks.empty()) sinks += ",";
    sinks += R"({"kind":"redis_streams","name":")" + s.name + R"(","url_env":"U","stream":"s")" + s.extra + "}";
  }
  return R"({"source":"/test","sinks":[)" + sinks + "]}";
}

// `backoff`: the wait chosen for a cap (default: none, so retries follow at once); nullptr keeps
// the hub's own jitter.
std::unique_ptr<TestHub> start_hub(
    const std::vector<TestSinkSpec>& specs,
    std::function<std::uint64_t(std::uint64_t)> backoff = [](std::uint64_t) { return std::uint64_t{0}; }) {
  if (capture() == nullptr) ADD_FAILURE() << "another log sink is installed; hub lines cannot be checked";
  auto t = std::make_unique<TestHub>();
  std::map<std::string, Behaviour> behaviours;
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.name);
  // Must come before EventHub::start, which can itself log, as it does for a sink with
  // include_payload. Forgetting later would lose that line.
  if (capture() != nullptr) capture()->forget(names);
  for (const auto& s : specs) {
    behaviours[s.name] = s.behaviour;
    // Each probe exists before the hub starts, because the build hook looks it up with at(), which
    // throws for a missing name.
    t->probes[s.name] = std::make_shared<Probe>();
  }
  // A failure here or in EventHub::start is recorded and returned as nullptr, so callers assert on
  // the result before using it.
  auto config = parse_events_config(config_text(specs));
  if (!config) {
    ADD_FAILURE() << config.error().display();
    return nullptr;
  }
  HubHooks hooks;
  // Captures the local behaviours by reference, so it may run only while start_hub is on the
  // stack, that is, while the hub builds its sinks inside start. raw stays valid when t is
  // returned, since the TestHub lives on the heap and only its unique_ptr moves.
  hooks.build_sink = [&, raw = t.get()](
                         const SinkConfig& c,
                         std::string_view source) -> std::expected<std::unique_ptr<EventSink>, EventsConfigError> {
    EXPECT_EQ(source, "/test");
    return std::make_unique<TestSink>(behaviours.at(c.name()), raw->probes.at(c.name()));
  };
  if (backoff) {
    // Copies backoff, because the hub calls this hook after start_hub has returned and its
    // parameter is gone.
    hooks.backoff = [raw = t.get(), backoff](std::uint64_t cap) {
      std::lock_guard lock(raw->backoff_mu);
      // The hook is told the cap but not the sink, so the first member stays empty and tests
      // compare the caps.
      raw->backoffs.push_back({"", cap});
      return backoff(cap);
    };
  }
  auto hub = EventHub::start(std::move(*config), std::move(hooks));
  if (!hub) {
    ADD_FAILURE() << hub.error().display();
    return nullptr;
  }
  t->hub = std::move(*hub);
  return t;
}

// The id, task and time are fixed, so events differ by type, queue and namespace. Those are the
// members that the filter tests vary.
JobEvent ev(JobEventType type = JobEventType::Completed, std::string queue = "q",
            std::optional<std::string> ns = std::nullopt) {
  JobEvent e;
  e.event_type = type;
  e.job_id = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  e.queue = std::move(queue);
  e.task = "t";
  e.namespace_ = std::move(ns);
  e.time_ms = 1735787045678;
  return e;
}

// Adds the five final outcomes and leaves out queued, which counts events still undecided. After a
// shutdown the sum should equal the number of events that passed the sink's filter.
std::uint64_t outcomes(const SinkStatsSnapshot& s) {
  return s.delivered + s.dropped_buffer_full + s.dropped_rejected + s.dropped_failed + s.dropped_shutdown;
}

// ---- tests --------------------------------------------------------------------------------

TEST(EventHub, BatchesWhatQueuedUpBehindASlowDelivery) {
  auto t = start_hub({{"slow", Behaviour::Stall, R"(,"delivery":{"max_batch":10})"}});
  ASSERT_TRUE(t);
  Probe& p = t->probe("slow");
  t->hub->publish(ev());
  // The first event must be in delivery before the others are published. Otherwise the first batch
  // could take several of them, and the sizes below would vary.
  ASSERT_TRUE(p.wait([&] { return p.calls == 1; }));
  for (int i = 0; i < 25; ++i) t->hub->publish(ev());
  // An event in delivery still counts as queued until its outcome is known: 1 held by the sink
  // plus 25 waiting.
  EXPECT_EQ(t->stats("slow").queued, 26u);
  p.release();
  ASSERT_TRUE(p.wait([&] { return p.events.size() == 26; }));
  // The probe sees events when deliver begins, but the counters move after it returns. Shutdown
  // waits for the thread, which makes the snapshot below final.
  t->hub->shutdown(kLongDrain);
  // The first event went alone; the 25 behind it split at max_batch 10 into 10, 10 and 5.
  EXPECT_EQ(p.batch_sizes, (std::vector<std::size_t>{1, 10, 10, 5}));
  EXPECT_EQ(p.thread_name, "tarvok-events");
  EXPECT_EQ(t->stats("slow"), (SinkStatsSnapshot{26, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(capture()->about("slow").empty());
}

// Two sinks block with tiny buffers while a third keeps working. Were publish to wait for room,
// the loop of 1000 would hang here, since nothing releases the stalled sinks until after it.
TEST(EventHub, PublishNeverWaitsForStalledSinks) {
  auto t = start_hub({{"stalled_a", Behaviour::Stall, R"(,"delivery":{"buffer":2})"},
                      {"stalled_b", Behaviour::Stall, R"(,"delivery":[4])"},
                      {"healthy"}});
  ASSERT_TRUE(t);
  t->hub->publish(ev());
  for (const char* name : {"stalled_a", "stalled_b"}) {
    Probe& p = t->probe(name);
    ASSERT_TRUE(p.wait([&] { return p.calls == 1; }));
  }
  // Both stalled sinks hold one event in delivery; everything beyond their buffers is dropped
  // at once while the healthy sink still receives every event.
  for (int i = 0; i < 1000; ++i) t->hub->publish(ev());
  // The buffer of 2 takes two of the 1000 and the other 998 are dropped; queued is those two plus
  // the one in delivery. For stalled_b four are buffered, which gives 996 and 5.
  EXPECT_EQ(t->stats("stalled_a"), (SinkStatsSnapshot{0, 998, 0, 0, 0, 3}));
  EXPECT_EQ(t->stats("stalled_b"), (SinkStatsSnapshot{0, 996, 0, 0, 0, 5}));
  Probe& healthy = t->probe("healthy");
  // A burst may overflow the healthy sink's buffer too, so received and dropped events are added:
  // 1 + 1000 = 1001.
  ASSERT_TRUE(healthy.wait([&] { return healthy.events.size() + t->stats("healthy").dropped_buffer_full == 1001; }));
  t->probe("stalled_a").release();
  t->probe("stalled_b").release();
  t->hub->shutdown(kLongDrain);
  // The held events moved from queued to delivered, 3 here and 5 for stalled_b, and the drop
  // counts did not change.
  EXPECT_EQ(t->stats("stalled_a"), (SinkStatsSnapshot{3, 998, 0, 0, 0, 0}));
  EXPECT_EQ(t->stats("stalled_b"), (SinkStatsSnapshot{5, 996, 0, 0, 0, 0}));
  EXPECT_EQ(outcomes(t->stats("healthy")), 1001u);
  // A full queue is counted, never logged.
  EXPECT_TRUE(capture()->about("stalled_a").empty());
}

// An event must satisfy each list that is set, and one matching entry satisfies a list. The first
// case has no namespace yet passes a list that names "default". Comparison is case-sensitive, so
// "Q1" is not "q1".
TEST(EventHub, FilterMatching) {
  Filter f;
  f.types = {"job.failed", "job.dead"};
  f.namespaces = {"default", "acme"};
  f.queues = {"q1"};
  const FilterSets sets = FilterSets::from(f);
  struct Case {
    JobEvent event;
    bool matches;
  };
  const Case cases[] = {
      {ev(JobEventType::Failed, "q1"), true},           {ev(JobEventType::Dead, "q1", "acme"), true},
      {ev(JobEventType::Retrying, "q1"), false},        {ev(JobEventType::Failed, "q2"), false},
      {ev(JobEventType::Failed, "q1", "other"), false}, {ev(JobEventType::Failed, "Q1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_matches(sets, c.event), c.matches)
        << event_type_name(c.event.event_type) << " " << c.event.queue << " " << c.event.namespace_.value_or("-");
  }
  // A filter with no lists lets through an event whose type, queue and namespace appear nowhere
  // else in this test.
  EXPECT_TRUE(filter_matches(FilterSets::from(Filter{}), ev(JobEventType::Sleeping, "any", "ns")));
  Filter tasks;
  tasks.tasks = {"other"};
  // ev() sets the task to "t", which is not on the list.
  EXPECT_FALSE(filter_matches(FilterSets::from(tasks), ev()));
}

TEST(EventHub, EventsAFilterRefusesTouchNoCounter) {
  auto t = start_hub({{"failures", Behaviour::Deliver, R"(,"filter":{"types":["job.failed"]})"}, {"all"}});
  ASSERT_TRUE(t);
  t->hub->publish(ev(JobEventType::Retrying));
  t->hub->publish(ev(JobEventType::Failed));
  t->hub->shutdown(kLongDrain);
  // Of two published events the filter passes one. The refused one shows up in no column, not even
  // as a drop.
  EXPECT_EQ(t->stats("failures"), (SinkStatsSnapshot{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t->stats("all"), (SinkStatsSnapshot{2, 0, 0, 0, 0, 0}));
  ASSERT_EQ(t->probe("failures").events.size(), 1u);
  EXPECT_EQ(t->probe("failures").events[0]->event_type, JobEventType::Failed);
}

// Three attempts leave two gaps, hence the caps 100 and 200; no back-off follows the last attempt,
// so max_attempts 1 records none. A rejection ends the batch after one call. The single expected
// line also shows that the hub reports a lost batch once, not once per attempt.
TEST(EventHub, RetriesUpToMaxAttemptsWithinTheBackOffCaps) {
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string delivery;
    std::size_t calls;
    std::vector<std::uint64_t> caps;
    SinkStatsSnapshot stats;
    std::string line;
  };
  const Case cases[] = {
      {"retry3",
       Behaviour::Retry,
       R"(,"delivery":{"max_attempts":3})",
       3,
       {100, 200},
       {0, 0, 0, 1, 0, 0},
       "events sink 'retry3' dropped 1 event(s) as failed: 3 attempt(s), last: busy"},
      {"retry1",
       Behaviour::Retry,
       R"(,"delivery":{"max_attempts":1})",
       1,
       {},
       {0, 0, 0, 1, 0, 0},
       "events sink 'retry1' dropped 1 event(s) as failed: 1 attempt(s), last: busy"},
      {"rejecting",
       Behaviour::Reject,
       "",
       1,
       {},
       {0, 0, 1, 0, 0, 0},
       "events sink 'rejecting' dropped 1 event(s) as rejected: 410 gone"},
  };
  for (const auto& c : cases) {
    auto t = start_hub({{c.name, c.behaviour, c.delivery}});
    ASSERT_TRUE(t);
    t->hub->publish(ev());
    t->hub->shutdown(kLongDrain);
    EXPECT_EQ(t->probe(c.name).calls, c.calls) << c.name;
    std::vector<std::uint64_t> caps;
    for (const auto& b : t->backoffs) caps.push_back(b.second);
    EXPECT_EQ(caps, c.caps) << c.name;
    EXPECT_EQ(t->stats(c.name), c.stats) << c.name;
    EXPECT_EQ(capture()->about(c.name), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(EventHub, RealBackOffWaitsThenRetries) {
  // The nullptr leaves the hook unset, so the hub picks its own wait. With two attempts there is
  // one back-off, whose cap is 100 ms, so the test stays short.
  auto t = start_hub({{"jitter", Behaviour::Retry, R"(,"delivery":{"max_attempts":2})"}}, nullptr);
  ASSERT_TRUE(t);
  t->hub->publish(ev());
  t->hub->shutdown(kLongDrain);
  EXPECT_EQ(t->probe("jitter").calls, 2u);
  EXPECT_EQ(t->stats("jitter"), (SinkStatsSnapshot{0, 0, 0, 1, 0, 0}));
}

TEST(EventHub, BackOffCapsAndJitter) {
  // The cap doubles from 100: attempt 7 gives 6400, and attempt 8 would give 12800 but is held at
  // 10000. The rows for 33, 40 and the largest 32-bit value would expose a shift or multiplication
  // that wraps.
  const std::pair<std::uint32_t, std::uint64_t> caps[] = {
      {1, 100},  {2, 200},   {3, 400},   {4, 800},    {5, 1600},   {6, 3200},
      {7, 6400}, {8, 10000}, {9, 10000}, {33, 10000}, {40, 10000}, {std::numeric_limits<std::uint32_t>::max(), 10000},
  };
  for (const auto& [attempt, cap] : caps) EXPECT_EQ(backoff_cap_ms(attempt), cap) << attempt;

  // The expected delays equal random % (cap + 1), so the cap itself can be drawn: 100 stays 100
  // and 101 becomes 0. The largest 64-bit value leaves 78 when divided by 101, and cap 0 gives 0.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> jitter[] = {
      {100, 0, 0}, {100, 100, 100}, {100, 101, 0}, {100, std::numeric_limits<std::uint64_t>::max(), 78}, {0, 12345, 0},
  };
  for (const auto& [cap, random, delay] : jitter)
    EXPECT_EQ(jitter_delay_ms(cap, random), delay) << cap << " " << random;
  for (int i = 0; i < 10000; ++i) {
    // Attempts run from 1 to 10, covering both the doubling caps and those held at 10000.
    const std::uint64_t cap = backoff_cap_ms(static_cast<std::uint32_t>(i % 10 + 1));
    EXPECT_LE(jitter_delay_ms(cap, fast_random_u64()), cap);
  }
}

TEST(EventHub, ShutdownCutsABackOffShortAndCountsTheRest) {
  // A back-off far longer than any test: only the deadline can end it.
  auto t = start_hub({{"backing_off", Behaviour::Retry, R"(,"delivery":{"max_attempts":5})"}},
                     [](std::uint64_t) { return std::uint64_t{1} << 40; });
  ASSERT_TRUE(t);
  Probe& p = t->probe("backing_off");
  for (int i = 0; i < 4; ++i) t->hub->publish(ev());
  ASSERT_TRUE(p.wait([&] { return p.calls == 1; }));
  t->hub->shutdown(0ms);
  // The four events end as dropped_shutdown, whether they were in the batch awaiting its retry or
  // still in the queue.
  EXPECT_EQ(t->stats("backing_off"), (SinkStatsSnapshot{0, 0, 0, 0, 4, 0}));
  // The delivery thread ends on its own, without another attempt.
  ASSERT_TRUE(p.wait([&] { return p.destroyed; }));
  EXPECT_EQ(p.calls, 1u);
  // Compared again after the sink is gone, to show that the ending thread does not count the same
  // events twice.
  EXPECT_EQ(t->stats("backing_off"), (SinkStatsSnapshot{0, 0, 0, 0, 4, 0}));
}

// How events split between delivered and the kinds of drop depends on timing here, so the test
// checks the sum, which does not.
TEST(EventHub, CountersAddUpAfterShutdownZero) {
  auto t = start_hub({{"fast", Behaviour::Deliver, R"(,"delivery":{"buffer":16,"max_batch":4})"},
                      {"stuck", Behaviour::Stall, R"(,"delivery":{"buffer":8})"},
                      {"flaky", Behaviour::Retry, R"(,"delivery":{"buffer":32,"max_attempts":2})"},
                      {"refusing", Behaviour::Reject, R"(,"delivery":{"max_batch":7})"},
                      {"picky", Behaviour::Deliver, R"(,"filter":{"queues":["even"]})"}});
  ASSERT_TRUE(t);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int i = 0; i < kThreads; ++i) {
    producers.emplace_back([&] {
      for (int j = 0; j < kPerThread; ++j) t->hub->publish(ev(JobEventType::Completed, j % 2 ? "odd" : "even"));
    });
  }
  // The producers finish before shutdown, which fixes the number offered: 4 * 500 = 2000 per sink,
  // and half of that for picky, whose filter takes the "even" queue.
  for (auto& th : producers) th.join();
  t->hub->shutdown(0ms);
  for (const auto& report : t->hub->sink_stats()) {
    const std::uint64_t offered = report.name == "picky" ? kThreads * kPerThread / 2 : kThreads * kPerThread;
    EXPECT_EQ(report.stats.queued, 0u) << report.name;
    EXPECT_EQ(outcomes(report.stats), offered) << report.name;
  }
  // Frozen: what the threads do after the deadline changes no counter.
  const auto frozen = t->hub->sink_stats();
  // The stuck sink is still inside deliver after the zero deadline. Without this release it would
  // not be destroyed, and the wait below would time out.
  t->probe("stuck").release();
  for (auto& [name, probe] : t->probes) ASSERT_TRUE(probe->wait([&] { return probe->destroyed; })) << name;
  const auto later = t->hub->sink_stats();
  // Pairs the two reports by index, so it relies on sink_stats keeping the same order between
  // calls.
  for (std::size_t i = 0; i < frozen.size(); ++i) EXPECT_EQ(later[i].stats, frozen[i].stats) << frozen[i].name;
}

TEST(EventHub, ASinkThatThrowsStopsOnlyItself) {
  auto t = start_hub({{"boom", Behaviour::Throw}, {"steady"}});
  ASSERT_TRUE(t);
  Probe& boom = t->probe("boom");
  t->hub->publish(ev());
  // Waits until the exception has ended boom's delivery and destroyed its sink, so the next two
  // publishes find its queue closed.
  ASSERT_TRUE(boom.wait([&] { return boom.destroyed; }));
  t->hub->publish(ev());
  t->hub->publish(ev());
  t->hub->shutdown(kLongDrain);
  // The batch that was in delivery is counted at shutdown; later publishes found the queue closed.
  EXPECT_EQ(t->stats("boom"), (SinkStatsSnapshot{0, 0, 0, 0, 3, 0}));
  EXPECT_EQ(t->stats("steady"), (SinkStatsSnapshot{3, 0, 0, 0, 0, 0}));
  // The line speaks of 1 event although the counter says 3: the two publishes after the queue
  // closed are counted but not logged.
  EXPECT_EQ(capture()->about("boom"),
            (std::vector<std::string>{"events sink 'boom' dropped 1 event(s): shutdown deadline reached",
                                      "events sink 'boom' delivery thread panicked"}));
  EXPECT_TRUE(capture()->about("steady").empty());
}

TEST(EventHub, IdleShutdownIsPromptQuietAndIdempotent) {
  auto t = start_hub({{"idle_a"}, {"idle_b", Behaviour::Deliver, R"(,"filter":{"types":["job.dead"]})"}});
  ASSERT_TRUE(t);
  t->hub->shutdown(kLongDrain);  // returns when the threads end, not at the deadline
  // A repeated shutdown must return and leave the counters and the log as they were.
  t->hub->shutdown(kLongDrain);
  for (const auto& [name, probe] : t->probes) EXPECT_TRUE(probe->destroyed) << name;
  t->hub->publish(ev());
  // A publish after shutdown counts as dropped_shutdown for idle_a. The filter of idle_b refuses
  // the event first, so its counters stay at zero.
  EXPECT_EQ(t->stats("idle_a"), (SinkStatsSnapshot{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(t->stats("idle_b"), (SinkStatsSnapshot{}));
  EXPECT_TRUE(capture()->about("idle_a").empty());
  EXPECT_TRUE(capture()->about("idle_b").empty());
}

TEST(EventHub, PayloadsGoOnlyToSinksThatAskForThem) {
  auto t = start_hub({{"plain_a"}, {"with_payload", Behaviour::Deliver, R"(,"include_payload":true)"}, {"plain_b"}});
  ASSERT_TRUE(t);
  // One sink asking is enough to make this true for the hub, though two of its three sinks do not
  // want payloads.
  EXPECT_TRUE(t->hub->wants_payload());
  EXPECT_EQ(capture()->about("with_payload"),
            std::vector<std::string>{"events sink 'with_payload' sends job payloads"});
  JobEvent e = ev();
  e.payload = Bytes{1, 2, 3};
  t->hub->publish(std::move(e));
  t->hub->shutdown(kLongDrain);
  const auto& full = t->probe("with_payload").events;
  const auto& a = t->probe("plain_a").events;
  const auto& b = t->probe("plain_b").events;
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(full[0]->payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(a[0]->payload);
  // Compares the shared pointers, not the contents, so equal but separate copies would fail.
  EXPECT_EQ(a[0], b[0]);  // one payload-free copy per publish, shared
  EXPECT_EQ(a[0]->job_id, full[0]->job_id);

  auto quiet = start_hub({{"no_payloads"}});
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->hub->wants_payload());
  quiet->hub->shutdown(kLongDrain);
}

TEST(EventHub, FailedAttemptPublishesTheFailureThenTheFollowUp) {
  auto t = start_hub({{"audit_trail", Behaviour::Deliver, R"(,"delivery":{"max_batch":2})"}});
  ASSERT_TRUE(t);
  JobEvent e = ev(JobEventType::Failed);
  e.attempt = 1;
  // One call publishes two events: the one passed in, then a second of the follow-up type. Both
  // must carry the error text, the timeout flag and the attempt number.
  publish_attempt_failure_events(*t->hub, std::move(e), "exploded", true, JobEventType::Retrying);
  t->hub->shutdown(kLongDrain);
  const auto& got = t->probe("audit_trail").events;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->event_type, JobEventType::Failed);
  EXPECT_EQ(got[1]->event_type, JobEventType::Retrying);
  for (const auto& g : got) {
    EXPECT_EQ(g->error, "exploded");
    EXPECT_EQ(g->timed_out, true);
    EXPECT_EQ(g->attempt, 1);
  }
}

TEST(EventHub, StartFailsWholeAndStartsNothing) {
  auto invalid = EventHub::start(EventsConfig{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "events config names no sinks");

  auto config = parse_events_config(config_text({{"first"}, {"second"}}));
  ASSERT_TRUE(config);
  // No hook is set, so the hub's own builder runs and looks up the variable U. The test therefore
  // needs U to be unset or empty in its environment.
  auto unbuilt = EventHub::start(*config);
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().display(), "events sink 'first': url_env names 'U', which is unset or empty");

  auto probe = std::make_shared<Probe>();
  HubHooks hooks;
  // The first sink is built and the second fails. The probe then shows that the finished one was
  // destroyed without a delivery.
  hooks.build_sink = [&](const SinkConfig& c,
                         std::string_view) -> std::expected<std::unique_ptr<EventSink>, EventsConfigError> {
    if (c.name() == "second")
      return std::unexpected(EventsConfigError::setup("second", "url_env names 'U', which is unset or empty"));
    return std::make_unique<TestSink>(Behaviour::Deliver, probe);
  };
  auto failed = EventHub::start(*config, hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "events sink 'second': url_env names 'U', which is unset or empty");
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(probe->calls, 0u);
}

TEST(EventHub, DroppedWithoutShutdownLetsThreadsFinishTheirQueue) {
  auto t = start_hub({{"orphan", Behaviour::Stall, R"(,"delivery":{"max_batch":5})"}});
  ASSERT_TRUE(t);
  auto probe = t->probes.at("orphan");
  t->hub->publish(ev());
  ASSERT_TRUE(probe->wait([&] { return probe->calls == 1; }));
  t->hub->publish(ev());
  t->hub->publish(ev());
  // Releases the test's hold on the hub while the sink is still stalled. If this waited for the
  // delivery thread, release below would not be reached and the test would hang.
  t->hub.reset();
  probe->release();
  ASSERT_TRUE(probe->wait([&] { return probe->destroyed; }));
  // The stalled event plus the two queued behind it: the thread drained its queue before it
  // destroyed the sink.
  EXPECT_EQ(probe->events.size(), 3u);
}

}  // namespace
}  // namespace tarvok::events

// The operator dashboard's audit (start, record one answered request, close) and the delivery
// counters of the queue object's event sinks (its latest worker's and its own calls').
#include <algorithm>
#include <limits>

#include "audit/recorder.hpp"
#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "events/hub.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"

namespace tarvok::py {

namespace {

constexpr const char* start_params[] = {"retention_days"};
// The last number counts the required parameters: 1 of 1 here, and 3 of 4 for
// record_dashboard_action, whose username may be left out. The position of a name in its array is
// the index the body passes to a.get.
constexpr FunctionDescription start_audit_desc{"start_dashboard_audit", "ZeRezur", start_params, 1};
constexpr const char* record_params[] = {"method", "path", "status", "username"};
constexpr FunctionDescription record_action_desc{"record_dashboard_action", "ZeRezur", record_params, 3};

std::chrono::seconds retention_of_days(std::uint64_t days) {
  constexpr std::uint64_t kDay = 86400;
  // A span past what the clock can count saturates: such a window never prunes anything.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  // Dividing the limit first keeps the product from wrapping. 30 days give 2,592,000 seconds; with
  // a 64-bit count, 106,751,991,167,300 days still multiply exactly and one more day takes the
  // maximum.
  const std::uint64_t seconds = days > kMaxSeconds / kDay ? kMaxSeconds : days * kDay;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Adds `more` into `into`, sink by sink: both hubs of a queue are built from its one events
// configuration, so a sink is the same (name, kind) in each.
void add_sink_stats(std::vector<events::SinkStatsReport>& into, const std::vector<events::SinkStatsReport>& more) {
  for (const events::SinkStatsReport& r : more) {
    // A linear search by name and kind. A sink with 5 delivered in `into` and 2 in `more` ends at
    // 7.
    auto same = std::find_if(into.begin(), into.end(), [&](const events::SinkStatsReport& have) {
      return have.name == r.name && have.kind == r.kind;
    });
    if (same == into.end()) {
      // A sink not yet present goes at the end, so an empty `into` simply takes over the order of
      // `more`.
      into.push_back(r);
      continue;
    }
    events::SinkStatsSnapshot& sum = same->stats;
    sum.delivered += r.stats.delivered;
    sum.dropped_buffer_full += r.stats.dropped_buffer_full;
    sum.dropped_rejected += r.stats.dropped_rejected;
    sum.dropped_failed += r.stats.dropped_failed;
    sum.dropped_shutdown += r.stats.dropped_shutdown;
    sum.queued += r.stats.queued;
  }
}

// Copies both hub pointers under their mutexes and reads the counters after the locks are
// released. The shared_ptr copies keep the hubs alive meanwhile, even if another thread replaces
// them.
PyResult<PyRef> event_sink_stats(const ZeRezur& q) {
  std::shared_ptr<events::EventHub> worker_hub;
  std::shared_ptr<events::EventHub> own_hub;
  {
    std::lock_guard lock(q.latest_event_hub->mu);
    worker_hub = q.latest_event_hub->hub;
  }
  // The queue's own hub's mutex is held over its start, which needs no Python: wait without it.
  without_gil([&] {
    std::lock_guard lock(q.own_event_hub->mu);
    own_hub = q.own_event_hub->hub;
  });
  std::vector<events::SinkStatsReport> reports;
  // Either hub may be null: with neither, the result is an empty list. The worker's reports go in
  // first and so set the order.
  if (worker_hub) reports = worker_hub->sink_stats();
  if (own_hub) add_sink_stats(reports, own_hub->sink_stats());
  return list_of(reports, [](const events::SinkStatsReport& r) -> PyResult<PyRef> {
    return DictBuilder()
        .set("name", r.name)
        .set("kind", std::string(events::sink_kind_name(r.kind)))
        .set("delivered", r.stats.delivered)
        .set("dropped_buffer_full", r.stats.dropped_buffer_full)
        .set("dropped_rejected", r.stats.dropped_rejected)
        .set("dropped_failed", r.stats.dropped_failed)
        .set("dropped_shutdown", r.stats.dropped_shutdown)
        .set("queued", r.stats.queued)
        .finish();
  });
}

PyResult<PyRef> start_dashboard_audit(const ZeRezur& q, const Args& a) {
  auto days = TRY(a.get<std::uint64_t>(0));
  // Zero would make every record old enough to prune. A negative number does not get this far, as
  // it fails the unsigned conversion above.
  if (days == 0) return std::unexpected(value_error("audit retention must be at least 1 day"));
  const auto retention = retention_of_days(days);
  // The lambda runs without the interpreter lock and so handles C++ values only; arguments are
  // converted before it and the exception is built after it. The recorder gets its own clone of
  // the storage handle.
  auto started = without_gil([&] {
    return AuditRecorder::start(*q.audit_slot, audit_hooks_for(clone_storage(q.storage)), q.namespace_, retention);
  });
  if (!started) return std::unexpected(runtime_error(started.error().display()));
  return into_py(None{});
}

// Keeps the interpreter lock throughout, as recording does not wait for storage. The recorder
// reports nothing back here, so the errors Python sees come from argument conversion, such as a
// status above 65535.
PyResult<PyRef> record_dashboard_action(const ZeRezur& q, const Args& a) {
  auto method = TRY(a.get<std::string>(0));
  auto path = TRY(a.get<std::string>(1));
  auto status = TRY(a.get<std::uint16_t>(2));
  auto username = TRY(a.get<std::optional<std::string>>(3));
  AuditRecorder::record_dashboard_action(*q.audit_slot, method, path, status, username);
  return into_py(None{});
}

PyResult<PyRef> close_dashboard_audit(const ZeRezur& q) {
  // Closing can wait for pending records, so the interpreter lock is released to let other Python
  // threads run.
  without_gil([&] { AuditRecorder::close(*q.audit_slot); });
  return into_py(None{});
}

}  // namespace

std::shared_ptr<AuditSlot> make_audit_slot() {
  // The last owner may let go on any thread, so the deleter does the closing itself. It closes
  // before the delete because the recorder works on the slot.
  return std::shared_ptr<AuditSlot>(new AuditSlot, [](AuditSlot* slot) {
    // Giving up an interpreter lock the thread does not hold is a fatal error in CPython, hence
    // the two branches.
    if (holds_python()) {
      without_gil([&] { AuditRecorder::close(*slot); });
    } else {
      AuditRecorder::close(*slot);
    }
    delete slot;
  });
}

// The docstring's first line, ended by "--" and a blank line, is what CPython turns into the
// method's text signature, so it has to match the real parameters.
PyMethodDef event_sink_stats_def() {
  return method_noargs<ZeRezur, &event_sink_stats>(
      "event_sink_stats",
      "event_sink_stats($self)\n--\n\n"
      "The delivery counters of this queue object's event sinks, one dict per sink in\n"
      "configuration order: what the latest worker run on it published plus what the queue's\n"
      "own calls published (the cancellations of cancel_job, revoke_task, purge_queue and\n"
      "the workflow calls); [] while neither has published anything.");
}
PyMethodDef start_dashboard_audit_def() {
  return method<ZeRezur, start_audit_desc, &start_dashboard_audit>(
      "start_dashboard_audit($self, retention_days)\n--\n\n"
      "Start recording dashboard actions into this queue's storage, pruning\n"
      "records older than retention_days; a no-op while already recording.");
}
// The default shown for username has to agree with the required count of 3 in record_action_desc.
PyMethodDef record_dashboard_action_def() {
  return method<ZeRezur, record_action_desc, &record_dashboard_action>(
      "record_dashboard_action($self, method, path, status, username=None)\n--\n\n"
      "Audit one answered dashboard request; never waits for storage.");
}
// An explicit close lets the caller choose when to wait, instead of leaving it to whichever thread
// drops the last reference to the slot.
PyMethodDef close_dashboard_audit_def() {
  return method_noargs<ZeRezur, &close_dashboard_audit>(
      "close_dashboard_audit",
      "close_dashboard_audit($self)\n--\n\n"
      "Stop recording and wait (at most 10 s) for what was recorded to be stored.");
}

}  // namespace tarvok::py

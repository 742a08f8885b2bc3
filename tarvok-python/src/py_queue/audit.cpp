// The operator dashboard's audit (start, record one answered request, close) and the delivery
// counters of the event sinks of the latest worker run on this queue.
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
constexpr FunctionDescription start_audit_desc{"start_dashboard_audit", "ZeRezur", start_params, 1};
constexpr const char* record_params[] = {"method", "path", "status", "username"};
constexpr FunctionDescription record_action_desc{"record_dashboard_action", "ZeRezur", record_params, 3};

std::chrono::seconds retention_of_days(std::uint64_t days) {
  constexpr std::uint64_t kDay = 86400;
  // A span past what the clock can count saturates: such a window never prunes anything.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  const std::uint64_t seconds = days > kMaxSeconds / kDay ? kMaxSeconds : days * kDay;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

PyResult<PyRef> event_sink_stats(const ZeRezur& q) {
  std::shared_ptr<events::EventHub> hub;
  {
    std::lock_guard lock(q.latest_event_hub->mu);
    hub = q.latest_event_hub->hub;
  }
  std::vector<events::SinkStatsReport> reports;
  if (hub) reports = hub->sink_stats();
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
  if (days == 0) return std::unexpected(value_error("audit retention must be at least 1 day"));
  const auto retention = retention_of_days(days);
  auto started = without_gil([&] {
    return AuditRecorder::start(*q.audit_slot, audit_hooks_for(clone_storage(q.storage)), q.namespace_, retention);
  });
  if (!started) return std::unexpected(runtime_error(started.error().display()));
  return into_py(None{});
}

PyResult<PyRef> record_dashboard_action(const ZeRezur& q, const Args& a) {
  auto method = TRY(a.get<std::string>(0));
  auto path = TRY(a.get<std::string>(1));
  auto status = TRY(a.get<std::uint16_t>(2));
  auto username = TRY(a.get<std::optional<std::string>>(3));
  AuditRecorder::record_dashboard_action(*q.audit_slot, method, path, status, username);
  return into_py(None{});
}

PyResult<PyRef> close_dashboard_audit(const ZeRezur& q) {
  without_gil([&] { AuditRecorder::close(*q.audit_slot); });
  return into_py(None{});
}

}  // namespace

std::shared_ptr<AuditSlot> make_audit_slot() {
  return std::shared_ptr<AuditSlot>(new AuditSlot, [](AuditSlot* slot) {
    if (holds_python()) {
      without_gil([&] { AuditRecorder::close(*slot); });
    } else {
      AuditRecorder::close(*slot);
    }
    delete slot;
  });
}

PyMethodDef event_sink_stats_def() {
  return method_noargs<ZeRezur, &event_sink_stats>(
      "event_sink_stats",
      "event_sink_stats($self)\n--\n\n"
      "The delivery counters of the event sinks of the latest worker run on\n"
      "this queue, one dict per sink in configuration order; [] before any.");
}
PyMethodDef start_dashboard_audit_def() {
  return method<ZeRezur, start_audit_desc, &start_dashboard_audit>(
      "start_dashboard_audit($self, retention_days)\n--\n\n"
      "Start recording dashboard actions into this queue's storage, pruning\n"
      "records older than retention_days; a no-op while already recording.");
}
PyMethodDef record_dashboard_action_def() {
  return method<ZeRezur, record_action_desc, &record_dashboard_action>(
      "record_dashboard_action($self, method, path, status, username=None)\n--\n\n"
      "Audit one answered dashboard request; never waits for storage.");
}
PyMethodDef close_dashboard_audit_def() {
  return method_noargs<ZeRezur, &close_dashboard_audit>(
      "close_dashboard_audit",
      "close_dashboard_audit($self)\n--\n\n"
      "Stop recording and wait (at most 10 s) for what was recorded to be stored.");
}

}  // namespace tarvok::py

#pragma once
// ZeRezur: the Python handle on one storage together with the settings every later call and every
// worker started from it use. Its methods live in one file per group; method_table.cpp lists them
// in the class's order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/class.hpp"
#include "binding/convert.hpp"
#include "job/retention.hpp"
#include "py_queue/membership.hpp"
#include "py_queue/run_control.hpp"
#include "storage/storage.hpp"

namespace tarvok {
struct AuditSlot;
}
namespace tarvok::events {
class EventHub;
}

namespace tarvok::py {

// A non-negative duration as whole seconds and nanoseconds; wide enough for any finite number of
// seconds below 2^64.
struct SecondsNanos {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The callback a running worker of this queue registers to hear of cancel requests at once; empty
// while no worker runs. The mutex guards only the slot: the callback runs after it is released.
struct CancelListener {
  std::mutex mu;
  std::shared_ptr<const std::function<void(const std::string&)>> callback;
};

// The event hub of the latest worker run on this queue; it stays after the run with its final
// counters until the next run replaces it. The mutex guards only the swap.
struct LatestEventHub {
  std::mutex mu;
  std::shared_ptr<events::EventHub> hub;
};

// The queue's own event hub, for the job events of the queue's own calls (its cancellations):
// started on the first publish (py_queue/queue_events.hpp), shut down within `drain` when the queue
// is dropped, without holding Python while it drains. The mutex guards the slot and is held over
// the one start, for which only other first publishers wait.
struct OwnEventHub {
  std::mutex mu;
  bool start_tried = false;  // a start that failed is not tried again
  std::shared_ptr<events::EventHub> hub;
  std::chrono::milliseconds drain{0};

  OwnEventHub() = default;
  OwnEventHub(const OwnEventHub&) = delete;
  OwnEventHub& operator=(const OwnEventHub&) = delete;
  ~OwnEventHub();
};

// The queue's workflow store cell (py_queue/workflow_ops/mod.hpp), empty until the first workflow
// call or migrate() fills it.
struct WorkflowStoreCell;
std::shared_ptr<WorkflowStoreCell> make_workflow_store_cell();

// A queue's dashboard audit slot. A recorder still running when the queue is dropped is shut down
// then, without holding Python while it waits for its writer.
std::shared_ptr<AuditSlot> make_audit_slot();

struct ZeRezur {
  Storage storage;
  std::string db_path;
  std::uint64_t workers = 0;  // resolved: never 0
  std::int32_t default_retry = 3;
  std::int64_t default_timeout = 300;  // seconds
  std::int32_t default_priority = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::uint64_t scheduler_poll_interval_ms = 50;
  std::uint32_t scheduler_reap_interval = 100;
  std::uint32_t scheduler_cleanup_interval = 1200;
  std::optional<std::uint64_t> scheduler_batch_size;  // at least 1 when given
  std::optional<std::string> namespace_;
  std::optional<bool> push_dispatch;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::int32_t dlq_auto_retry_max = 1;
  std::optional<EffectiveRetention> retention;  // absent when not given
  bool auto_migrate = true;
  std::optional<std::string> events_config;  // the checked document, unchanged
  SecondsNanos event_sinks_drain;
  std::shared_ptr<RunControl> run_control;
  std::shared_ptr<WorkerMembership> membership = std::make_shared<WorkerMembership>();
  std::shared_ptr<CancelListener> cancel_listener = std::make_shared<CancelListener>();
  std::shared_ptr<LatestEventHub> latest_event_hub = std::make_shared<LatestEventHub>();
  std::shared_ptr<OwnEventHub> own_event_hub = std::make_shared<OwnEventHub>();
  std::shared_ptr<AuditSlot> audit_slot = make_audit_slot();
  std::shared_ptr<WorkflowStoreCell> workflow_store_cell = make_workflow_store_cell();
};

template <>
struct ClassInfo<ZeRezur> {
  static constexpr const char* name = "ZeRezur";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "ZeRezur(db_path=\".tarvok/tarvok.db\", workers=0, default_retry=3, default_timeout=300, default_priority=0, "
      "result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"tarvok\", pool_size=None, "
      "scheduler_poll_interval_ms=50, scheduler_reap_interval=100, scheduler_cleanup_interval=1200, "
      "scheduler_batch_size=None, namespace=None, push_dispatch=None, dlq_auto_retry_delay=None, "
      "dlq_auto_retry_max=1, retention=None, auto_migrate=True, event_sinks=None, event_sinks_drain=5.0)\n--\n\n"
      "The core queue engine exposed to Python.";
};

// event_sinks_drain as the drain budget of the queue's event hubs.
inline std::chrono::milliseconds event_sinks_drain_ms(const ZeRezur& q) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(q.event_sinks_drain.seconds) +
                                                               std::chrono::nanoseconds(q.event_sinks_drain.nanos));
}

// The windows of a `retention` dict (table name to seconds), with the constructor's checks and texts.
PyResult<EffectiveRetention> retention_windows(const TextMap<std::int64_t>& given);

// Method definitions of the groups, in the order the class's method table lists them.
PyMethodDef request_shutdown_def();
PyMethodDef begin_run_def();
PyMethodDef end_run_def();
PyMethodDef enqueue_def();
PyMethodDef enqueue_batch_def();
PyMethodDef get_job_def();
PyMethodDef migrate_def();
PyMethodDef is_migrated_def();
// The workflow methods, by block: gates; fan-out and deferred jobs; submission, cancellation and
// finalisation; queries; compensation; node results and transitions.
PyMethodDef resolve_workflow_gate_def();
PyMethodDef expand_fan_out_def();
PyMethodDef create_deferred_job_def();
PyMethodDef check_fan_out_completion_def();
PyMethodDef submit_workflow_def();
PyMethodDef cancel_workflow_run_def();
PyMethodDef set_workflow_run_completed_with_failures_def();
PyMethodDef finalize_run_if_terminal_def();
PyMethodDef get_workflow_run_status_def();
PyMethodDef get_workflow_trace_carrier_def();
PyMethodDef get_base_run_node_data_def();
PyMethodDef list_workflow_runs_def();
PyMethodDef list_workflow_runs_after_def();
PyMethodDef get_workflow_run_detail_def();
PyMethodDef get_child_workflow_runs_def();
PyMethodDef get_workflow_definition_dag_def();
PyMethodDef set_workflow_run_compensating_def();
PyMethodDef set_workflow_run_compensated_def();
PyMethodDef set_workflow_run_compensation_failed_def();
PyMethodDef set_workflow_node_compensation_job_def();
PyMethodDef set_workflow_node_compensated_def();
PyMethodDef set_workflow_node_compensation_failed_def();
PyMethodDef mark_workflow_node_result_def();
PyMethodDef set_workflow_node_waiting_approval_def();
PyMethodDef set_workflow_node_running_def();
PyMethodDef set_workflow_node_fan_out_count_def();
PyMethodDef fail_workflow_node_def();
PyMethodDef skip_workflow_node_def();
newfunc zerezur_new_slot();
reprfunc zerezur_repr_slot();

}  // namespace tarvok::py

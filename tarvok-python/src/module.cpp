// The import entry point of `_tarvok`: multi-phase initialisation with a single exec slot, and the
// exec step that fills the module in its fixed order. Importing starts nothing: no thread, no file,
// no database; the log bridge waits for `init_logging`.
#include <array>

#include "binding/gil.hpp"
#include "binding/log_bridge.hpp"
#include "binding/methods.hpp"
#include "executor/executor.hpp"
#include "native_pool/job_permit.hpp"
#include "prefork_pool/child_attempt.hpp"
#include "py_job.hpp"
#include "py_queue/zerezur.hpp"
#include "py_task_config.hpp"
#include "py_worker/result_sender.hpp"
#include "py_worker_steps/attached_steps.hpp"
#include "py_worker_steps/step_key.hpp"
#include "py_worker_steps/step_session.hpp"
#include "py_worker_steps/step_sleep_outcome.hpp"
#include "py_worker_steps/worker_steps.hpp"
#include "py_workflow/builder.hpp"
#include "py_workflow/results.hpp"

namespace tarvok::py {

namespace {

// The settings-key prefixes reserved by the engine, in the order callers see them.
constexpr std::array<const char*, 8> reserved_prefixes = {
    "auth:", "contract:", "middleware:disabled:", "quota:", "retention:", "tarvok.webhooks", "webhook:", "webhooks:",
};

PyResult<PyRef> reserved_setting_prefixes() {
  std::vector<std::string> prefixes(reserved_prefixes.begin(), reserved_prefixes.end());
  return into_py(prefixes);
}

PyResult<PyRef> init_logging() {
  TRY(install_log_bridge());
  return into_py(None{});
}

PyMethodDef init_logging_def = function_noargs<&init_logging>(
    "init_logging",
    "init_logging()\n--\n\n"
    "Activate the bridge from the engine's log records to Python's `logging`.\n\n"
    "Called explicitly by the package's logging configuration rather than at import, so that an import\n"
    "running while a connection pool holds the interpreter lock during retries cannot trip the\n"
    "bridge's flush path. Later calls keep the first installation.");

PyMethodDef reserved_setting_prefixes_def = function_noargs<&reserved_setting_prefixes>(
    "reserved_setting_prefixes",
    "reserved_setting_prefixes()\n--\n\n"
    "Settings-key prefixes the dashboard's generic KV surface must hide.\n\n"
    "The list is sourced from the core so that every shell hides the same keys.");

PyResult<void> add_constant(PyObject* module, const char* name, PyRef value) {
  if (PyModule_AddObjectRef(module, name, value.get()) != 0) return std::unexpected(PyErr::fetch());
  return {};
}

// Adds the module's contents; the first failure ends the step, leaving earlier names in place.
PyResult<void> exec_module(PyObject* module) {
  // Storage calls waiting on PostgreSQL or Redis let the application's other threads run.
  install_network_wait_release();
  TRY(add_function(module, &init_logging_def));
  TRY(add_function(module, &reserved_setting_prefixes_def));
  TRY(add_constant(module, "WORKER_PROTOCOL_VERSION", into_py(1)));
  TRY(add_constant(module, "CAP_STEPS", into_py("steps")));
  TRY(add_constant(module, "CAP_LEASE", into_py("lease")));
  TRY(PyClass<ZeRezur>::add_to(module));
  TRY(PyClass<PyJob>::add_to(module));
  TRY(PyClass<PyTaskConfig>::add_to(module));
  TRY(PyClass<StepSession>::add_to(module));
  TRY(PyClass<StepDecision>::add_to(module));
  TRY(PyClass<StepSleepOutcome>::add_to(module));
  TRY(PyClass<WorkerSteps>::add_to(module));
  TRY(PyClass<AttachedSteps>::add_to(module));
  TRY(add_function(module, derive_step_key_def()));
  TRY(add_function(module, prefork_attempt_def()));
  TRY(add_function(module, prefork_outcome_def()));
  TRY(PyClass<PyExecutor>::add_to(module));
  TRY(PyClass<PyResultSender>::add_to(module));
  TRY(PyClass<PyJobPermit>::add_to(module));
  TRY(PyClass<PyWorkflowBuilder>::add_to(module));
  TRY(PyClass<PyWorkflowHandle>::add_to(module));
  TRY(PyClass<PyWorkflowRunStatus>::add_to(module));
  TRY(PyClass<PyWorkflowRun>::add_to(module));
  TRY(PyClass<PyWorkflowRunNode>::add_to(module));
  return {};
}

int tarvok_exec(PyObject* module) {
  return boundary_status([&]() -> PyResult<void> {
    if (!PyModule_Check(module)) return std::unexpected(downcast_error(module, "PyModule"));
    return exec_module(module);
  });
}

PyModuleDef_Slot tarvok_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tarvok_exec)},
    {0, nullptr},
};

PyModuleDef tarvok_module = {
    PyModuleDef_HEAD_INIT, "_tarvok", "", 0, nullptr, tarvok_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tarvok::py

PyMODINIT_FUNC PyInit__tarvok() {
  return PyModuleDef_Init(&tarvok::py::tarvok_module);
}

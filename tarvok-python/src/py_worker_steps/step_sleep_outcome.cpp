/*
 * Publishes a durable sleep's outcome to Python as three attributes; the table is static so that
 * the span returned over it stays valid after the call.
 */
#include "py_worker_steps/step_sleep_outcome.hpp"

#include "binding/methods.hpp"

namespace tarvok::py {

std::span<const PyGetSetDef> ClassInfo<StepSleepOutcome>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&StepSleepOutcome::elapsed>("elapsed", "True when the deadline had already passed."),
      field<&StepSleepOutcome::step_key>("step_key", "The key of the sleep step."),
      field<&StepSleepOutcome::wake_at>("wake_at", "When the job wakes, in Unix milliseconds."),
  };
  return items;
}

}  // namespace tarvok::py

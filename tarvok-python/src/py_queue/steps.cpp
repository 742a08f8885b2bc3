// ZeRezur's durable-step methods: whether steps are available, and the worker steps a prefork
// child inherited from its parent.
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/zerezur.hpp"
#include "py_worker_steps/worker_steps.hpp"

namespace tarvok::py {

namespace {

PyResult<PyRef> supports_steps(const ZeRezur& /*q*/) {
  return into_py(true);  // every backend stores steps
}

PyResult<PyRef> inherited_worker_steps(const ZeRezur& q) {
  auto steps = worker_steps_from_env(clone_storage(q.storage), q.namespace_);
  if (!steps) return into_py(None{});
  return PyClass<WorkerSteps>::create(std::move(*steps));
}

}  // namespace

PyMethodDef supports_steps_def() {
  return method_noargs<ZeRezur, &supports_steps>("supports_steps",
                                                 "supports_steps($self)\n--\n\n"
                                                 "Whether this queue's storage can hold durable steps.");
}

PyMethodDef inherited_worker_steps_def() {
  return method_noargs<ZeRezur, &inherited_worker_steps>(
      "inherited_worker_steps",
      "inherited_worker_steps($self)\n--\n\n"
      "The worker steps of the claim owner this process inherited, or None.\n\n"
      "A prefork child gets its parent's claim owner in TARVOK_CLAIM_OWNER; in any other process this\n"
      "is None, and durable steps are refused there rather than run without memoization.");
}

}  // namespace tarvok::py

/*
 * Derives a step key for Python without a session: it converts the arguments, asks the engine for
 * a keyed or a numbered key, and passes an engine refusal on as a Python error.
 */
#include "py_worker_steps/step_key.hpp"

#include "binding/methods.hpp"
#include "step/key.hpp"

namespace tarvok::py {

namespace {

constexpr const char* derive_step_key_params[] = {"name", "key", "occurrence"};
constexpr FunctionDescription derive_step_key_desc{"derive_step_key", nullptr, derive_step_key_params, 1};

PyResult<PyRef> derive_step_key(const Args& a) {
  // All three are converted first, so a bad occurrence is refused even beside a key.
  auto name = TRY(a.get<std::string>(0));
  auto key = TRY(a.get<std::optional<std::string>>(1));
  auto occurrence = TRY(a.get_or<std::uint32_t>(2, 0));
  // Presence decides, not content, and a given key makes the occurrence irrelevant. "pay" with key
  // "7" gives "pay:7"; without a key, occurrence 2 gives "pay#2".
  if (key) return into_py(TRY(from_step(keyed_step_key(name, *key))));
  return into_py(TRY(from_step(numbered_step_key(name, occurrence))));
}

PyMethodDef derive_step_key_method = function<derive_step_key_desc, &derive_step_key>(
    "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
    "Derive a step's identity under the core's rules, without a session.\n\n"
    "For the inline (test) path only, so that it derives exactly the keys a worker would and refuses\n"
    "what a worker refuses (an empty key is never taken for an absent one).");

}  // namespace

// The entry has static storage because CPython keeps the pointer, not a copy.
PyMethodDef* derive_step_key_def() {
  return &derive_step_key_method;
}

}  // namespace tarvok::py

#pragma once
// StepSleepOutcome: what a durable sleep decided, handed to Python by the step session's sleeps.
#include <cstdint>
#include <span>
#include <string>

#include "binding/class.hpp"

namespace tarvok::py {

struct StepSleepOutcome {
  bool elapsed = false;  // the deadline had passed: the attempt carries on
  std::string step_key;
  std::int64_t wake_at = 0;  // Unix milliseconds
};

template <>
struct ClassInfo<StepSleepOutcome> {
  static constexpr const char* name = "StepSleepOutcome";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "The outcome of a durable sleep.\n\n"
      "`elapsed` true means the deadline had already passed and the attempt carries on; otherwise the\n"
      "job is pending until `wake_at` and the task body must unwind at once.";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

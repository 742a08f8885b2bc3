/*
 * Caps each of a caller's three step limits at its fixed maximum; smaller values, zero included,
 * pass unchanged.
 */
#include "job/durable_step.hpp"

#include <algorithm>

namespace tarvok {

StepLimits StepLimits::clamped() const {
  return StepLimits{std::min(max_step_bytes, kMaxStepBytes), std::min(max_total_bytes, kMaxTotalBytes),
                    std::min(max_steps, kMaxSteps)};
}

}  // namespace tarvok

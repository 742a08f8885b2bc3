#pragma once
// The maintenance duties call some backend operations directly on the storage handle's variant;
// each call is one visit, so a new backend fails to compile until each duty has its arm.
#include <utility>
#include <variant>

#include "scheduler/scheduler.hpp"

namespace tarvok {

template <class F>
auto on_backend(const Scheduler& scheduler, F&& body) {
  return std::visit(std::forward<F>(body), scheduler.storage().backend());
}

}  // namespace tarvok

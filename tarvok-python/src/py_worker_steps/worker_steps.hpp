#pragma once
// WorkerSteps: the storage handle and execution claim one worker opens its steps under.
#include <optional>
#include <span>
#include <string>

#include "binding/class.hpp"
#include "storage/storage.hpp"

namespace tarvok::py {

struct WorkerSteps {
  Storage storage;
  std::string owner;  // the worker that won the execution claim
  std::optional<std::string> namespace_;
};

// A WorkerSteps for the claim owner this process inherited in TARVOK_CLAIM_OWNER, or none when the
// variable is unset, empty or not UTF-8 (then `storage` is dropped).
std::optional<WorkerSteps> worker_steps_from_env(Storage storage, std::optional<std::string> namespace_name);

template <>
struct ClassInfo<WorkerSteps> {
  static constexpr const char* name = "WorkerSteps";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "The storage handle and execution claim one worker opens its steps under.\n\n"
      "Shared by every task of the worker; each `open_step_session` reads the job and fences the\n"
      "session's writes on this worker's claim and the attempt.";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

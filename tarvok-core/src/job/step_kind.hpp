#pragma once
#include <cstdint>

namespace tarvok {

// The kind of a durable step: stored as "run" / "sleep".
enum class StepKind : std::uint8_t { Run, Sleep };

}  // namespace tarvok

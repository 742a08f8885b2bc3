#pragma once
// derive_step_key: the engine's step-key rules, offered to Python without a session.
#include "binding/gil.hpp"

namespace tarvok::py {

PyMethodDef* derive_step_key_def();

}  // namespace tarvok::py

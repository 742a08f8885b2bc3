#pragma once
// A call that may wait on a peer longer than its caller may wait for it.
#include <chrono>
#include <functional>
#include <string>

namespace tarvok {

// Runs `body` on a thread named `name` and waits for it until `deadline`: true when it ended by
// then. Otherwise the thread is left to end on its own, so `body` must own (or share) everything
// it uses.
bool run_within(std::string name, std::chrono::steady_clock::time_point deadline, std::function<void()> body);

}  // namespace tarvok

#pragma once
// A check run in a forked child of the test process.
#include <functional>

namespace tarvok::testing {

// Runs `check` in a child made by fork() and answers its exit status: the check's own answer
// (0 when every check held), or 100 when the child did not exit normally.
int exit_status_in_child(const std::function<int()>& check);

}  // namespace tarvok::testing

#pragma once
// A check run in a forked child of the test process.
#include <functional>
#include <optional>
#include <string>

namespace tarvok::testing {

// Runs `check` in a child made by fork() and answers its exit status: the check's own answer
// (0 when every check held), or 100 when the child did not exit normally.
int exit_status_in_child(const std::function<int()>& check);

// Runs `produce` in a child made by fork() and answers the bytes it produced, read back by the
// parent; none when the child could not hand them over or did not exit normally.
std::optional<std::string> output_of_child(const std::function<std::string()>& produce);

}  // namespace tarvok::testing

#pragma once
// The SDK version a worker reports in its registry row (and that executors and prefork children
// report the same way). The Python package's `__version__` is this value.
#include <string_view>

namespace tarvok::py {

inline constexpr std::string_view kSdkVersion = "2.1.0";

}  // namespace tarvok::py

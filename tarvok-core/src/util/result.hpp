#pragma once
// Result<T> and TRY: every fallible engine operation returns its value or a CoreError.
#include <expected>
#include <utility>

namespace tarvok {

struct CoreError;

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace tarvok

// CoreError is defined in job/core_error.hpp, which includes this header; include that one.

// TRY(expr): yields a Result's value (nothing for Result<void>), or returns its error from the enclosing function.
// Not after an owning member of a braced initializer: GCC leaks the members built when TRY returns there.
#define TARVOK_TRY_CONCAT_INNER(a, b) a##b
#define TARVOK_TRY_CONCAT(a, b) TARVOK_TRY_CONCAT_INNER(a, b)
#define TRY(expr)                                                                          \
  __extension__({                                                                          \
    auto&& TARVOK_TRY_CONCAT(tarvok_try_, __LINE__) = (expr);                              \
    if (!TARVOK_TRY_CONCAT(tarvok_try_, __LINE__)) [[unlikely]]                            \
      return std::unexpected(std::move(TARVOK_TRY_CONCAT(tarvok_try_, __LINE__)).error()); \
    std::move(TARVOK_TRY_CONCAT(tarvok_try_, __LINE__)).value();                           \
  })

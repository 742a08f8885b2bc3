#pragma once
// Helpers shared by the administration method groups: the clock-relative bounds of the age and
// window arguments, and lists and pages of converted records.
#include <cstdint>
#include <vector>

#include "binding/convert.hpp"
#include "py_queue/zerezur.hpp"
#include "util/clock.hpp"

namespace tarvok::py {

// now - seconds x 1000, each step saturating: the cut-off of an age, the lower bound of a window.
inline std::int64_t seconds_before_now(std::int64_t seconds) {
  return saturating_sub(now_ms(), saturating_mul(seconds, 1000));
}

inline constexpr const char* kAgeNegative = "older_than_seconds must be non-negative";

// The cut-off of a destructive age argument (purges, archiving): a negative age would put it in the
// future and take jobs and dead letters that have only just finished, so it is refused.
inline PyResult<std::int64_t> age_cutoff(std::int64_t older_than_seconds) {
  if (older_than_seconds < 0) return std::unexpected(value_error(kAgeNegative));
  return seconds_before_now(older_than_seconds);
}

// A new list of one converted object per record, in order.
template <class T, class F>
PyResult<PyRef> list_of(const std::vector<T>& records, F&& convert) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyRef item = TRY(convert(records[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// A (list, next_cursor) pair.
inline PyRef page_tuple(PyRef list, const std::optional<std::string>& next) {
  PyRef tuple = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.get(), 0, list.release());
  PyTuple_SET_ITEM(tuple.get(), 1, into_py(next).release());
  return tuple;
}

inline constexpr const char* kLimitOffsetNegative = "limit and offset must be non-negative";
inline constexpr const char* kLimitNegative = "limit must be non-negative";

}  // namespace tarvok::py

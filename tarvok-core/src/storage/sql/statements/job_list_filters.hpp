#pragma once
// The optional filters of the job listings, shared by the live and the archived halves, and the
// keyset cursor of the cursor listings.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvok::sql {

// Each filter is applied only when given, in the order of the fields.
struct JobListFilters {
  std::optional<std::int32_t> status;  // a JobStatus code
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;    // the LIKE pattern, already between percent signs
  std::optional<std::string> error_like;       // likewise
  std::optional<std::int64_t> created_after;   // inclusive
  std::optional<std::int64_t> created_before;  // inclusive
  std::optional<std::string> namespace_;       // no namespace condition when absent
};

// The (time, id) pair of the last row of the previous page; the next page holds the rows that sort
// after it in (time DESC, id DESC) order.
struct KeysetCursor {
  std::int64_t at = 0;
  std::string id;
};

}  // namespace tarvok::sql

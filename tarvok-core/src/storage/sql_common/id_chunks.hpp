#pragma once
// Splitting an id list for statements that bind every id of a list (an IN list on SQLite, whose
// host parameters are limited; one array on PostgreSQL).
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tarvok {

// `ids` in consecutive slices of at most `size` (at least 1), in order; none for no ids.
inline std::vector<std::vector<std::string>> chunk_ids(std::span<const std::string> ids, std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = 0; at < ids.size(); at += size) {
    const std::size_t end = std::min(ids.size(), at + size);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace tarvok

#pragma once
// Id lists cut into the slices one IN list binds.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tarvok {

// The most ids bound in one IN list: SQLite's default host-parameter limit is 999, and the widest
// statement binds a list twice. PostgreSQL takes the same slices, so both backends issue the same
// statements.
inline constexpr std::size_t kIdChunk = 450;

// `ids` in consecutive slices of at most `size` (at least 1), in order; none for no ids.
inline std::vector<std::vector<std::string>> chunk_ids(std::span<const std::string> ids, std::size_t size = kIdChunk) {
  size = std::max<std::size_t>(size, 1);
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = 0; at < ids.size(); at += size) {
    const std::size_t end = std::min(ids.size(), at + size);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace tarvok

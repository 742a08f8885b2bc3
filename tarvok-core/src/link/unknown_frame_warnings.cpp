/*
 * Keeps the type names already warned about in a short list searched from the front, and logs a
 * name only when it is added to that list.
 */
#include "link/unknown_frame_warnings.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace tarvok {

bool UnknownFrameWarnings::warn_once(std::string_view type, std::string_view executor_id) {
  if (seen_.size() >= kMaxRemembered || std::ranges::find(seen_, type) != seen_.end()) return false;
  seen_.emplace_back(type);
  logf(LogLevel::Warn, "tarvok_core::worker::executor",
       "[tarvok] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the executor to use it)",
       type, executor_id);
  return true;
}

}  // namespace tarvok

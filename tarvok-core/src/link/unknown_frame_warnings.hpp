#pragma once
// The warning an executor gives once per frame type its scheduler sends and it does not know.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// Owned by the one thread that reads the link. A scheduler could send endless distinct names, so
// at most kMaxRemembered are kept; a new name after that is passed over without a warning.
class UnknownFrameWarnings {
 public:
  static constexpr std::size_t kMaxRemembered = 64;

  // Logs the warning (target tarvok_core::worker::executor) unless `type` was seen before or the
  // set is full; answers whether it did.
  bool warn_once(std::string_view type, std::string_view executor_id);

 private:
  std::vector<std::string> seen_;
};

}  // namespace tarvok

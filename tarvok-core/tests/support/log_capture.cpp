/*
 * Log lines from any thread are appended to one list under a mutex, and tests drain, filter or
 * prune that list. As the sink is shared by the whole process, lines left by an earlier test stay
 * until someone takes or forgets them.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <memory>

namespace tarvok::testing {

void CapturedLog::write(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<std::pair<LogLevel, std::string>> CapturedLog::take() {
  std::vector<Line> lines;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and formatted after it, so logging threads wait only
    // for the swap.
    lines = std::exchange(lines_, {});
  }
  std::vector<std::pair<LogLevel, std::string>> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.emplace_back(l.level, l.target + ": " + l.message);
  return out;
}

std::vector<std::pair<LogLevel, std::string>> CapturedLog::of_target(std::string_view target) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<LogLevel, std::string>> out;
  for (const auto& l : lines_) {
    if (l.target == target) out.emplace_back(l.level, l.message);
  }
  return out;
}

void CapturedLog::forget(std::string_view target, const std::vector<std::string>& fragments) {
  std::lock_guard lock(mu_);
  // Both conditions must hold, so an empty fragment list removes nothing.
  std::erase_if(lines_, [&](const Line& l) {
    return l.target == target && std::any_of(fragments.begin(), fragments.end(), [&](const std::string& f) {
             return l.message.find(f) != std::string::npos;
           });
  });
}

CapturedLog* captured_log() {
  // The static runs the installation once, even with concurrent first calls, and a null result is
  // kept as well. The raw pointer is taken before the move empties `sink`.
  static CapturedLog* log = [] {
    auto sink = std::make_unique<CapturedLog>();
    CapturedLog* raw = sink.get();
    return install_log_sink(std::move(sink), LogLevel::Trace) ? raw : nullptr;
  }();
  return log;
}

}  // namespace tarvok::testing

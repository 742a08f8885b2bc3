#pragma once
// One capturing log sink for the whole test binary. A process keeps the first sink it installs, so
// every test that checks log lines shares this one instead of installing its own.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace tarvok::testing {

class CapturedLog : public LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view message) override;

  // Removes and returns every line kept so far, each as "target: message".
  std::vector<std::pair<LogLevel, std::string>> take();
  // The messages of one target, left in place.
  std::vector<std::pair<LogLevel, std::string>> of_target(std::string_view target);
  // Drops the lines of `target` whose message contains any of `fragments`.
  void forget(std::string_view target, const std::vector<std::string>& fragments);

 private:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };
  std::mutex mu_;
  std::vector<Line> lines_;
};

// The process's capturing sink, installed on first use; null only when something else installed a
// sink first.
CapturedLog* captured_log();

}  // namespace tarvok::testing

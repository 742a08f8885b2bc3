#pragma once
// The engine's one logging facility: log(level, target, message). Records go to the installed
// sink (the Python bridge, once installed); with no sink they are dropped.
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tarvok {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
  // False when a record of this level and target would surely be discarded by the sink, so the
  // caller need not build it. Called from any thread, often; must not block for long.
  virtual bool accepts(LogLevel /*level*/, std::string_view /*target*/) { return true; }
};

// Installs the process's sink. Returns false and drops `sink` when one is already installed:
// the first installation stays in force for the life of the process.
bool install_log_sink(std::unique_ptr<LogSink> sink, LogLevel max_level);

// True when a record of this level would reach a sink; lets callers skip formatting.
bool log_enabled(LogLevel level);
// As above, and the sink accepts records of this level under this target.
bool log_enabled(LogLevel level, std::string_view target);

void log(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void logf(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarvok

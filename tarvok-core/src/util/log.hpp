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
};

// Installs the process's sink. Returns false and drops `sink` when one is already installed:
// the first installation stays in force for the life of the process.
bool install_log_sink(std::unique_ptr<LogSink> sink, LogLevel max_level);

// True when a record of this level would reach a sink; lets callers skip formatting.
bool log_enabled(LogLevel level);

void log(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void logf(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarvok

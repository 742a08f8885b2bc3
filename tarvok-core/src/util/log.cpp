#include "util/log.hpp"

#include <atomic>

namespace tarvok {

namespace {

// Set once, never replaced or freed: records may be logged from any thread at any time,
// including during shutdown.
std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_max_level{0};

}  // namespace

bool install_log_sink(std::unique_ptr<LogSink> sink, LogLevel max_level) {
  LogSink* expected = nullptr;
  LogSink* raw = sink.get();
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  sink.release();
  g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  return true;
}

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire);
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (!log_enabled(level)) return false;
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->accepts(level, target);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->write(level, target, message);
}

}  // namespace tarvok

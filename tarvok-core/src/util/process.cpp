#include "util/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace tarvok {

namespace {

std::atomic<std::int32_t> g_process_id{0};
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork() {
  g_process_id.store(static_cast<std::int32_t>(getpid()), std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// At load time, while one thread runs: the handler is in place before the id is first kept, so
// no fork falls between the two.
const bool g_watching_forks = [] {
  pthread_atfork(nullptr, nullptr, note_fork);
  g_process_id.store(static_cast<std::int32_t>(getpid()), std::memory_order_relaxed);
  return true;
}();

}  // namespace

std::int32_t current_process_id() {
  const std::int32_t kept = g_process_id.load(std::memory_order_relaxed);
  // Zero only for a caller that runs before this file's load-time set-up.
  return kept != 0 ? kept : static_cast<std::int32_t>(getpid());
}

std::uint64_t fork_generation() {
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace tarvok

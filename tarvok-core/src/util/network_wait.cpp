/*
 * Keeps two process-wide hooks in atomics; each scope carries the token from one to the other.
 */
#include "util/network_wait.hpp"

#include <atomic>

namespace tarvok {

namespace {

std::atomic<void* (*)()> g_release{nullptr};
std::atomic<void (*)(void*)> g_resume{nullptr};

}  // namespace

void install_network_wait_hooks(NetworkWaitHooks hooks) {
  // Stored before `release`, so a thread that sees the release hook also finds its resume.
  g_resume.store(hooks.resume, std::memory_order_release);
  g_release.store(hooks.release, std::memory_order_release);
}

NetworkWait::NetworkWait() : token_(nullptr) {
  if (auto* release = g_release.load(std::memory_order_acquire)) token_ = release();
}

NetworkWait::~NetworkWait() {
  if (token_ != nullptr) g_resume.load(std::memory_order_acquire)(token_);
}

}  // namespace tarvok

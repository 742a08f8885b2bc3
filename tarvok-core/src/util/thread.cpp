/*
 * Wraps a std::thread that names itself before running its body and is joined when its handle is
 * destroyed or overwritten.
 */
#include "util/thread.hpp"

#include <pthread.h>

namespace tarvok {

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes plus the terminator and rejects a longer name outright.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([n = name_, b = std::move(body)]() {
    set_current_thread_name(n);
    b();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process, so this may block until
    // the old body ends.
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  join();
}

void NamedThread::join() {
  if (!thread_.joinable()) return;
  // A thread that drops its own handle cannot join itself; let it finish on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tarvok

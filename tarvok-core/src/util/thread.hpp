#pragma once
// Every thread the engine starts carries a "tarvok-..." name (visible in ps, gdb and py-spy).
#include <functional>
#include <string>
#include <thread>

namespace tarvok {

// Sets the calling thread's name; Linux keeps at most 15 bytes, so longer names are cut.
void set_current_thread_name(const std::string& name);

// A started, named thread that is joined on destruction unless already joined.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return thread_.joinable(); }
  void join();
  // Lets the thread run on unattended; the handle becomes empty.
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace tarvok

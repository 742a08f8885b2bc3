#pragma once
// One prefork child process: started with posix_spawn from an argv vector (never a shell), its
// standard input and output on close-on-exec pipes, standard error inherited.
#include <sys/types.h>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "link/fd_stream.hpp"

namespace tarvok {

// Not synchronised: the pool guards each one with its slot's lock.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running, so no process outlives its record.
  ~ChildProcess();

  // `program` is searched on PATH when it holds no slash. `env` is the whole environment.
  // Failure: the system's error text. On success the child's stdin and stdout ends are taken
  // with take_stdin/take_stdout.
  static std::expected<ChildProcess, std::string> spawn(const std::string& program,
                                                        const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env);

  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }

  pid_t pid() const { return pid_; }
  // Asks for the exit status without waiting; false once it has exited (it is then reaped).
  bool running();
  // SIGKILL (only while not reaped, so a reused pid is never signalled) and reap.
  void kill_and_reap();
  // Polls every `period` until it has exited or `deadline` passes; true when it exited.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds period);

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

// The current environment with `name` removed, then set to `value` when given.
std::vector<std::string> environment_with(const std::string& name, const std::optional<std::string>& value);

}  // namespace tarvok

/*
 * Starts a child with its standard input and output on pipes, and makes sure it is killed and
 * waited for before its pid is forgotten. reaped_ is the state everything turns on: while it is
 * false, pid_ names a process this object still has to wait for, and once it is true the pid is
 * neither signalled nor waited for again. spawn clears it, and running and kill_and_reap set it.
 */
#include "prefork/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;  // NOLINT

namespace tarvok {
namespace {

// The pointers borrow from items, which must stay alive and unchanged until the spawn call
// returns. The closing null marks the end of the array.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// A pipe whose both ends are close-on-exec, so no other child inherits them.
std::expected<std::pair<UniqueFd, UniqueFd>, int> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)) {
  // The emptied object counts as reaped, so its destructor leaves the child alone.
  other.pid_ = -1;
  other.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must go first; overwriting pid_ would leave it running with nobody to
    // wait for it.
    kill_and_reap();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                             const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& env) {
  auto in = cloexec_pipe();
  if (!in) return std::unexpected(std::string(std::strerror(in.error())));
  auto out = cloexec_pipe();
  if (!out) return std::unexpected(std::string(std::strerror(out.error())));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&actions, in->first.get(), 0);
  // The child reads from the first pipe and writes to the second; the parent keeps the opposite
  // ends, stored in stdin_ and stdout_ below.
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever the worker set.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two settings above take effect only when their flags are given.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = std::move(in->second);
  child.stdout_ = std::move(out->first);
  return child;
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child exists but has not changed state.
  if (got == 0) return true;
  // Exited, or not ours to wait for any more: either way it is gone.
  reaped_ = true;
  return false;
}

void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait has no time limit; it is repeated only when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// The child is checked before the clock, so a deadline already past still gets one check. No
// signal is sent; on false the child is still running and the caller decides what follows.
bool ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds period) {
  for (;;) {
    if (!running()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left: with a period of 100 ms and 30 ms to go it sleeps
    // 30.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(period, deadline - now));
  }
}

std::vector<std::string> environment_with(const std::string& name, const std::optional<std::string>& value) {
  std::vector<std::string> env;
  // The '=' makes the match exact, so removing PATH leaves PATHEXT in place.
  const std::string prefix = name + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    if (item.starts_with(prefix)) continue;
    env.emplace_back(item);
  }
  // An empty value still sets the variable; only a missing one leaves it out.
  if (value) env.push_back(prefix + *value);
  return env;
}

}  // namespace tarvok

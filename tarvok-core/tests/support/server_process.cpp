/*
 * A server program is started with fork and exec, and it counts as ready once its loopback port
 * accepts a connection. The usual order is to pick a port with free_loopback_port, put it in the
 * program's arguments and pass the same number to the constructor. After that, pid_ decides what
 * the signal methods do: it is positive while there is a child to signal and -1 once it has been
 * reaped.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarvok::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. A result of
  // 0 means that no port was found.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!accepts(port)) {
    // The deadline is checked after an attempt, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::uint16_t port, std::chrono::milliseconds ready_within)
    : port_(port) {
  std::vector<char*> args;
  // execv needs a null-terminated array of pointers. It is built before fork, so the child need
  // not allocate memory, and it points into `argv`, which must stay unchanged until then.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // A failed exec is not reported separately: the child exits with 127, nothing listens, and
  // ready_ turns false when the wait runs out.
  ready_ = wait_for_listener(port_, ready_within);
}

ServerProcess::~ServerProcess() {
  stop();
}

void ServerProcess::stop() {
  // The guard matters beyond repeated calls, because kill with -1 would signal every process the
  // user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is gone before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ServerProcess::pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // SIGSTOP takes effect asynchronously: wait until the kernel shows the process stopped, so a
  // request sent next cannot still be answered.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in brackets and may itself contain spaces or brackets, so the search
    // runs from the end. In "42 (redis-server) T 1" the last bracket is at 16 and the state letter
    // at 18.
    const auto close = line.rfind(')');
    // An unreadable or short line also ends the wait, as there is no state to check.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ServerProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace tarvok::testing

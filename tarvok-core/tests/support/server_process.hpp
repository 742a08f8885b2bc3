#pragma once
// A server program a test starts itself (redis-server, nats-server) on a loopback port nobody else
// uses, and stops by its process id; never by name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvok::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick, released at once).
std::uint16_t free_loopback_port();

class ServerProcess {
 public:
  // Runs argv[0] (a path) with the arguments, output discarded, and waits up to `ready_within`
  // for 127.0.0.1:`port` to accept; ok() says whether it did.
  ServerProcess(std::vector<std::string> argv, std::uint16_t port,
                std::chrono::milliseconds ready_within = std::chrono::seconds(10));
  ~ServerProcess();  // stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // SIGKILL and reap; a second call does nothing. The port is free again when it returns.
  void stop();
  // SIGSTOP / SIGCONT: the socket stays open but nobody answers.
  void pause();
  void resume();

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// True once 127.0.0.1:`port` accepts a TCP connection, trying until `within` has passed.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds within);

}  // namespace tarvok::testing

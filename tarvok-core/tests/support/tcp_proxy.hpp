#pragma once
// A loopback TCP proxy for connection-failure tests: forwards every connection made to port() to a
// target address, and can cut every open connection or stall (stop forwarding in both directions
// while keeping the sockets open).
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvok::testing {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes every connection open now (both sides) before it returns; later connections are
  // forwarded again.
  void cut();
  // While stalled nothing is forwarded; bytes wait in the sockets.
  void stall(bool stalled);
  // From the next client byte sequence equal to `marker` on, nothing more goes to the server: the
  // bytes before it are forwarded, it and the rest are dropped, and holding() turns true. Meant to
  // be followed by cut(); the marker must arrive within one read (small requests).
  void hold_from(std::string marker);
  bool holding();
  std::size_t connections_accepted();

 private:
  void serve();

  std::string host_;
  std::uint16_t target_port_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stalled_ = false;
  std::string hold_marker_;
  bool holding_ = false;
  bool cut_requested_ = false;
  bool stop_ = false;
  std::size_t accepted_ = 0;
  std::vector<std::pair<int, int>> links_;  // (client side, server side)
  std::thread thread_;
};

// "redis://127.0.0.1:<port>" plus the path and query of the test URL (database, credentials are
// the caller's to add).
std::string redis_url_through(const TcpProxy& proxy);

}  // namespace tarvok::testing

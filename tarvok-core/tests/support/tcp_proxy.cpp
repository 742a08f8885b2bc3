/*
 * Relays bytes between accepted clients and the target on one background thread, which polls a
 * wake pipe, the listener and both sockets of each link. The public calls never touch the sockets
 * of a link: they change flags under mu_, and those that must act at once also write a byte to the
 * pipe to interrupt poll. serve() reads the flags at the start of a pass, builds its poll set from
 * them, and alone opens, uses and closes links. cut() is the one call that waits for the thread to
 * answer.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace tarvok::testing {

namespace {

// Tries the resolved addresses in order until one connects, so a name that resolves to IPv6 first
// still reaches a server listening on IPv4. Returns -1 when the lookup or all attempts fail;
// otherwise the caller owns the descriptor.
int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Moves what is readable on `from` to `to`; false when either side ended.
bool forward(int from, int to) {
  char buffer[16384];
  const ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  ssize_t sent = 0;
  // send may take part of the buffer: of 16384 bytes it might accept 10000, and the next round
  // sends the other 6384. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE
  // that would kill the test process.
  while (sent < n) {
    const ssize_t w = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

// Like forward, but only the bytes before `marker` go on; true in `found` once the marker was read.
bool forward_before(int from, int to, const std::string& marker, bool& found) {
  char buffer[16384];
  const ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  const std::string_view chunk(buffer, static_cast<std::size_t>(n));
  const std::size_t at = chunk.find(marker);
  found = at != std::string_view::npos;
  // With marker "EXEC", the chunk "PING EXEC 1" sends just "PING ". A marker at the very start
  // leaves nothing to send, and the link still counts as alive.
  const std::string_view out = found ? chunk.substr(0, at) : chunk;
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t w = send(to, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, std::uint16_t target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so parallel
  // tests do not collide.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || pipe(wake_pipe_) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the descriptors set up above. Clients may connect even before
  // it runs, because the listener already queues them.
  thread_ = std::thread([this] { serve(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const char byte = 0;
  (void)!write(wake_pipe_[1], &byte, 1);
  // The thread polls these descriptors until it ends, so they are closed after the join.
  thread_.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

void TcpProxy::cut() {
  {
    std::lock_guard lock(mu_);
    cut_requested_ = true;
    const char byte = 0;
    (void)!write(wake_pipe_[1], &byte, 1);
  }
  // Returns once the sockets are closed, so the caller's next step sees the cut.
  for (;;) {
    {
      // The lock is dropped between checks so that serve() can take it, close the links and clear
      // the flag.
      std::lock_guard lock(mu_);
      if (!cut_requested_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TcpProxy::stall(bool stalled) {
  std::lock_guard lock(mu_);
  stalled_ = stalled;
  // Without the wake byte a poll already under way would keep its old descriptor set for up to a
  // second.
  const char byte = 0;
  (void)!write(wake_pipe_[1], &byte, 1);
}

void TcpProxy::hold_from(std::string marker) {
  std::lock_guard lock(mu_);
  hold_marker_ = std::move(marker);
  // Starts a new search. An empty marker restores plain forwarding.
  holding_ = false;
}

bool TcpProxy::holding() {
  std::lock_guard lock(mu_);
  return holding_;
}

std::size_t TcpProxy::connections_accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TcpProxy::serve() {
  for (;;) {
    // Slots 0 and 1 are fixed; links follow as pairs from slot 2, client first, and the forwarding
    // loop below relies on that layout.
    std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    bool stalled = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      if (cut_requested_) {
        for (auto [a, b] : links_) {
          close(a);
          close(b);
        }
        links_.clear();
        cut_requested_ = false;
      }
      stalled = stalled_;
      if (!stalled) {
        for (auto [a, b] : links_) {
          // Held bytes stay unread, so asking for POLLIN would make poll return at once on each
          // pass. The server side is still watched, and its replies reach the client.
          fds.push_back({a, static_cast<short>(holding_ ? 0 : POLLIN), 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      // Unread wake bytes would keep the pipe readable and the loop spinning.
      char drain[64];
      (void)!read(wake_pipe_[0], drain, sizeof drain);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client >= 0) {
        // Connecting can block, so it happens before mu_ is taken. The client counts as accepted
        // even when the target cannot be reached.
        const int server = connect_to(host_, target_port_);
        std::lock_guard lock(mu_);
        ++accepted_;
        if (server < 0) {
          close(client);
        } else {
          links_.emplace_back(client, server);
        }
      }
    }
    std::lock_guard lock(mu_);
    // Walks the polled set, not links_, which may have gained a connection since. While stalled
    // the set holds no pairs, so nothing moves.
    for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
      const int a = fds[i].fd, b = fds[i + 1].fd;
      bool alive = true;
      // Hang-ups and errors also lead to a read, whose result of zero or less is what ends the
      // link.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (holding_) {
          // Held: the client's bytes stay unread until the cut.
        } else if (!hold_marker_.empty()) {
          alive = forward_before(a, b, hold_marker_, holding_);
        } else {
          alive = forward(a, b);
        }
      }
      if (alive && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) alive = forward(b, a);
      if (!alive) {
        for (auto it = links_.begin(); it != links_.end(); ++it) {
          if (it->first == a) {
            close(a);
            close(b);
            links_.erase(it);
            break;
          }
        }
      }
    }
  }
  for (auto [a, b] : links_) {
    close(a);
    close(b);
  }
  links_.clear();
}

std::string redis_url_through(const TcpProxy& proxy) {
  return fmt::format("redis://127.0.0.1:{}", proxy.port());
}

}  // namespace tarvok::testing

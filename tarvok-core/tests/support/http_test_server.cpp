/*
 * A background thread accepts loopback connections one at a time, reads one request from each,
 * records it and sends a deliberately unfinished reply or nothing. The test thread sets the status
 * and copies the recorded requests, both under mu_. Connections that got as far as a request stay
 * open in held_ until the server is destroyed. Destruction wakes the thread through a pipe and
 * joins it before any descriptor it uses is closed.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvok::testing {

std::vector<std::string> ReceivedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) out.push_back(name);
  return out;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

HttpTestServer::HttpTestServer(std::optional<Tls> tls) : tls_(std::move(tls)) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls_->cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "test server TLS set-up failed";
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname below
  // reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stop_pipe_) != 0) {
    ADD_FAILURE() << "test server could not listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, since serve() uses the listening socket, the stop pipe and the TLS
  // context without a lock.
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  // One byte makes the pipe readable and ends the endless poll in serve(). If set-up failed before
  // the pipe existed, the descriptor is still -1 and no thread is running.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // held_ has no lock: the server thread alone fills it, and it is read here only after the join.
  for (int fd : held_) ::close(fd);
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void HttpTestServer::answer_with(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

// Returns a copy, so a test can walk through it while the server goes on recording.
std::vector<ReceivedRequest> HttpTestServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    // The stop pipe is checked before accept, so a waiting client cannot delay shutdown.
    if (fds[1].revents) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // A client that stops sending makes read fail after five seconds, which keeps one stalled
    // connection from blocking the thread, and with it the destructor's join, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
  }
}

void HttpTestServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // Both loops below read through this one function, so plain and TLS connections share the same
  // parsing. Zero or a negative result ends reading in either case.
  auto read_some = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  // The head may arrive in several pieces, so the search covers all data so far and finds a blank
  // line that was split between two reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // If the head never completes, this stays empty but is still recorded, so a broken-off
  // connection shows up as a request with an empty request line.
  ReceivedRequest request;
  if (head_end != std::string::npos) {
    const std::string head = data.substr(0, head_end);
    std::size_t at = head.find("\r\n");
    request.request_line = head.substr(0, at);
    std::size_t content_length = 0;
    // `at` is the line break before the next header. For "GET / HTTP/1.1\r\nHost: a" it starts at
    // 14, the header line begins at 16, and with no further break `at` becomes npos, which ends
    // the loop after "Host" and "a" are stored.
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      at = head.find("\r\n", start);
      const std::string line = head.substr(start, at == std::string::npos ? std::string::npos : at - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Only this copy is lowered, for the length check. The stored name keeps its spelling, which
      // tests may compare.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Bytes after the blank line may already have come with the head, so the body starts with them
    // and the loop reads only what is still due.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      const int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      request.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  {
    // Recording the request and picking its status happen under one lock, before any reply goes
    // out. A client that has its answer will therefore find its request in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    status = status_;
  }
  if (status == 0) {
    held_.push_back(fd);  // never answered; closed when the server stops
    if (ssl) SSL_free(ssl);
    return;
  }
  // A body that the client must not wait for: the head alone decides.
  const std::string reply = fmt::format(
      "HTTP/1.1 {} Status\r\nContent-Length: 1000000\r\nLocation: http://127.0.0.1:1/elsewhere\r\n\r\npartial", status);
  if (ssl) {
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  } else {
    (void)!::write(fd, reply.data(), reply.size());
  }
  // Hold the connection open with the body unfinished, so a client that reads it would time out.
  held_.push_back(fd);
  // SSL_free sends no closing alert and leaves the descriptor open, since SSL_set_fd does not hand
  // over ownership, so the client still sees a live connection.
  if (ssl) SSL_free(ssl);
}

}  // namespace tarvok::testing

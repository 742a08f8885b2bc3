#pragma once
// A loopback HTTP/1.1 server for client tests: records each request exactly as it arrived (header
// names and order, body) and answers with a chosen status, or never answers. Optionally TLS with a
// given certificate and key.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvok::testing {

struct ReceivedRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  std::vector<std::string> header_names() const;
  std::optional<std::string> header(std::string_view name) const;  // first, by exact name
};

class HttpTestServer {
 public:
  struct Tls {
    std::string cert_path;
    std::string key_path;
  };
  explicit HttpTestServer(std::optional<Tls> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The status later requests are answered with; 0 leaves them unanswered (the connection stays
  // open until the server stops).
  void answer_with(int status);
  std::vector<ReceivedRequest> requests();

 private:
  void serve();
  void handle(int fd);

  std::optional<Tls> tls_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace tarvok::testing

#pragma once
// Dialling an attach address: the connected transport an executor's handshake starts from, and its
// split into a reader, a writer and three control operations that work from any thread.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/attach_address.hpp"
#include "link/byte_stream.hpp"
#include "link/fd_stream.hpp"

namespace tarvok {

using SocketTimeout = std::optional<std::chrono::nanoseconds>;  // absent: no time-out

// What the session keeps of a transport. The reader belongs to one thread; the writer is used
// under the session's writer lock; the controls may be called from any thread while both are in
// use, and `shutdown` wakes a reader blocked on the connection. Each part closes what it owns when
// dropped.
struct TransportParts {
  BufferedReader reader;
  std::unique_ptr<ByteSink> writer;
  std::function<IoStatus(SocketTimeout)> set_read_timeout;
  std::function<IoStatus(SocketTimeout)> set_write_timeout;
  std::function<IoStatus()> shutdown;
};

struct TlsSessionRecord;  // link/attach_tls.hpp

struct TcpAttachTransport {
  UniqueFd socket;
};
struct UnixAttachTransport {
  UniqueFd socket;
};
struct TlsAttachTransport {
  std::shared_ptr<TlsSessionRecord> session;  // owns the socket too
  int socket = -1;                            // the session's descriptor, for the peer label
};

// A connected byte stream to a scheduler.
class AttachTransport {
 public:
  using Kind = std::variant<TcpAttachTransport, UnixAttachTransport, TlsAttachTransport>;
  explicit AttachTransport(Kind kind) : kind_(std::move(kind)) {}

  // Consumes the transport. Fails only when a descriptor cannot be duplicated.
  IoResult<TransportParts> into_parts() &&;
  // "tcp:{}", "tls:{}" with the peer's socket address, "unix:{}" with its socket path; "tcp:unknown",
  // "tls:unknown" or "unix:unnamed" when the peer's address cannot be read or has no path.
  std::string peer_label() const;

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// Dials `address`; every connect, the Unix one included, gives up after `connect_timeout`, and a
// TLS handshake must finish within it too. TLS options with a tcp or unix address fail
// (InvalidInput) before anything is dialled, as do unusable TLS files.
IoResult<AttachTransport> connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout,
                                                 const std::optional<AttachTlsOptions>& tls);

// Resolves "host:port" (a bracketed IPv6 host loses its brackets) and tries each address in turn,
// each connect bounded by `timeout`; the last connect error when all fail. TCP_NODELAY is not set
// here.
IoResult<UniqueFd> connect_tcp_with_timeout(std::string_view host_port, std::chrono::nanoseconds timeout);

// SO_RCVTIMEO or SO_SNDTIMEO (`option`) on `fd`. A zero duration is refused (InvalidInput); one
// under a microsecond becomes a microsecond.
IoStatus set_socket_timeout(int fd, int option, SocketTimeout timeout);

// "1.2.3.4:80" or "[::1]:80"; empty for another family.
std::string format_socket_address(const sockaddr_storage& address);

// An attach token travels only over TLS, a Unix socket or a TCP connection that stays on this host.
// For a plain TCP transport to any other peer: InvalidInput "refusing to send the attach token in
// clear to {peer}: dial tls://{host_port} instead". Callers with a token check before the hello.
IoStatus check_attach_token_transport(const AttachTransport& transport, const AttachAddress& address);
// The same rule for a plain TCP peer: this host is 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped to IPv6.
IoStatus check_attach_token_peer(const sockaddr_storage& peer, std::string_view host_port);
// Whether `peer` is this host by the rule above.
bool is_this_host(const sockaddr_storage& peer);
// The address of the peer ("10.0.0.5:7070") of a plain TCP transport to another host, whose jobs
// arrive unauthenticated and in clear; none for TLS, Unix sockets and peers on this host.
std::optional<std::string> plaintext_remote_peer(const AttachTransport& transport);

}  // namespace tarvok

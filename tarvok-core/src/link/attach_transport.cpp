#include "link/attach_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "link/attach_tls.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

using Clock = std::chrono::steady_clock;

IoError invalid_input(std::string message) {
  return IoError{IoErrorKind::InvalidInput, std::move(message)};
}

IoError connect_timed_out() {
  return IoError{IoErrorKind::TimedOut, "connection timed out"};
}

std::chrono::nanoseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
}

IoResult<UniqueFd> dup_control(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(IoError::from_errno(errno));
  return copy;
}

// Reader on a duplicate, writer on the socket itself, controls on one more duplicate.
IoResult<TransportParts> socket_parts(UniqueFd socket) {
  auto reader_fd = dup_control(socket.get());
  if (!reader_fd) return std::unexpected(reader_fd.error());
  auto control_fd = dup_control(socket.get());
  if (!control_fd) return std::unexpected(control_fd.error());
  auto control = std::make_shared<UniqueFd>(std::move(*control_fd));
  return TransportParts{
      BufferedReader(std::make_unique<FdSource>(std::move(*reader_fd))),
      std::make_unique<FdSink>(std::move(socket)),
      [control](SocketTimeout t) { return set_socket_timeout(control->get(), SO_RCVTIMEO, t); },
      [control](SocketTimeout t) { return set_socket_timeout(control->get(), SO_SNDTIMEO, t); },
      [control]() -> IoStatus {
        if (::shutdown(control->get(), SHUT_RDWR) != 0) return std::unexpected(IoError::from_errno(errno));
        return {};
      },
  };
}

std::optional<sockaddr_storage> peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

std::string inet_label(std::string_view scheme, int fd) {
  const auto address = peer_address(fd);
  std::string text = address ? format_socket_address(*address) : std::string();
  return fmt::format("{}:{}", scheme, text.empty() ? "unknown" : text);
}

std::string unix_label(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unix:unnamed";
  const std::size_t path_bytes =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  if (path_bytes == 0 || address.sun_path[0] == '\0') return "unix:unnamed";
  return fmt::format("unix:{}", std::string_view(address.sun_path, strnlen(address.sun_path, path_bytes)));
}

// One non-blocking connect awaited with poll until the deadline; the socket is blocking again after.
IoStatus connect_inet_before(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    while (true) {
      const auto left = time_left(deadline);
      if (left == std::chrono::nanoseconds::zero()) return std::unexpected(connect_timed_out());
      pollfd p{fd, POLLOUT, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(IoError::from_errno(errno));
      if (ready == 0) continue;
      int error = 0;
      socklen_t error_length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      if (error != 0) return std::unexpected(IoError::from_errno(error));
      break;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// A Unix connect waits for room in the listener's backlog under the socket's send time-out.
IoResult<UniqueFd> connect_unix_with_timeout(const std::filesystem::path& path, std::chrono::nanoseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(invalid_input(fmt::format("unix socket path is too long: {}", text)));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = time_left(deadline);
    if (left == std::chrono::nanoseconds::zero()) return std::unexpected(connect_timed_out());
    if (auto st = set_socket_timeout(fd.get(), SO_SNDTIMEO, left); !st) return std::unexpected(st.error());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(connect_timed_out());
    return std::unexpected(IoError::from_errno(errno));
  }
  if (auto st = set_socket_timeout(fd.get(), SO_SNDTIMEO, std::nullopt); !st) return std::unexpected(st.error());
  return fd;
}

IoStatus set_nodelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

IoStatus set_socket_timeout(int fd, int option, SocketTimeout timeout) {
  timeval tv{};
  if (timeout) {
    if (*timeout <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(invalid_input("cannot set a 0 duration timeout"));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    tv.tv_sec = static_cast<time_t>(seconds.count());
    tv.tv_usec = static_cast<suseconds_t>((*timeout - seconds).count() / 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::string format_socket_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return {};
}

IoResult<UniqueFd> connect_tcp_with_timeout(std::string_view host_port, std::chrono::nanoseconds timeout) {
  const std::size_t colon = host_port.rfind(':');
  std::string_view host = host_port.substr(0, colon == std::string_view::npos ? 0 : colon);
  const std::string_view port_text = colon == std::string_view::npos ? host_port : host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (colon == std::string_view::npos || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size()) {
    return std::unexpected(invalid_input(fmt::format("'{}' is not a valid host:port: invalid port value", host_port)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found); rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(invalid_input(fmt::format("'{}' is not a valid host:port: {}", host_port, reason)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::optional<IoError> last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = IoError::from_errno(errno);
      continue;
    }
    auto st = connect_inet_before(fd.get(), a->ai_addr, a->ai_addrlen, Clock::now() + timeout);
    if (st) return fd;
    last = st.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(invalid_input(fmt::format("'{}' resolved to no address", host_port)));
}

IoResult<AttachTransport> connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout,
                                                 const std::optional<AttachTlsOptions>& tls) {
  const bool tls_set = tls && tls->is_set();
  return std::visit(
      Overloaded{
          [&](const attach_address::Tcp& a) -> IoResult<AttachTransport> {
            if (tls_set) {
              return std::unexpected(invalid_input(
                  fmt::format("TLS options are set, but 'tcp://{}' is a plaintext address — dial tls://{} instead",
                              a.host_port, a.host_port)));
            }
            auto fd = connect_tcp_with_timeout(a.host_port, connect_timeout);
            if (!fd) return std::unexpected(fd.error());
            if (auto st = set_nodelay(fd->get()); !st) return std::unexpected(st.error());
            return AttachTransport(TcpAttachTransport{std::move(*fd)});
          },
          [&](const attach_address::Unix& a) -> IoResult<AttachTransport> {
            if (tls_set) {
              return std::unexpected(invalid_input(fmt::format(
                  "TLS options are set, but unix:{} is a local socket that TLS does not apply to", a.path.string())));
            }
            auto fd = connect_unix_with_timeout(a.path, connect_timeout);
            if (!fd) return std::unexpected(fd.error());
            return AttachTransport(UnixAttachTransport{std::move(*fd)});
          },
          [&](const attach_address::Tls& a) -> IoResult<AttachTransport> {
            return connect_tls_with_timeout(a.host_port, connect_timeout, tls.value_or(AttachTlsOptions{}));
          },
      },
      address);
}

IoResult<TransportParts> AttachTransport::into_parts() && {
  return std::visit(Overloaded{
                        [](TcpAttachTransport& t) { return socket_parts(std::move(t.socket)); },
                        [](UnixAttachTransport& t) { return socket_parts(std::move(t.socket)); },
                        [](TlsAttachTransport& t) { return tls_transport_parts(std::move(t)); },
                    },
                    kind_);
}

std::string AttachTransport::peer_label() const {
  return std::visit(Overloaded{
                        [](const TcpAttachTransport& t) { return inet_label("tcp", t.socket.get()); },
                        [](const UnixAttachTransport& t) { return unix_label(t.socket.get()); },
                        [](const TlsAttachTransport& t) { return inet_label("tls", t.socket); },
                    },
                    kind_);
}

bool is_this_host(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

IoStatus check_attach_token_peer(const sockaddr_storage& peer, std::string_view host_port) {
  if (is_this_host(peer)) return {};
  return std::unexpected(
      invalid_input(fmt::format("refusing to send the attach token in clear to {}: dial tls://{} instead",
                                format_socket_address(peer), host_port)));
}

IoStatus check_attach_token_transport(const AttachTransport& transport, const AttachAddress& address) {
  const auto* tcp = std::get_if<TcpAttachTransport>(&transport.kind());
  const auto* tcp_address = std::get_if<attach_address::Tcp>(&address);
  if (tcp == nullptr || tcp_address == nullptr) return {};
  const auto peer = peer_address(tcp->socket.get());
  if (!peer) return std::unexpected(IoError::from_errno(errno));
  return check_attach_token_peer(*peer, tcp_address->host_port);
}

std::optional<std::string> plaintext_remote_peer(const AttachTransport& transport) {
  const auto* tcp = std::get_if<TcpAttachTransport>(&transport.kind());
  if (tcp == nullptr) return std::nullopt;
  const auto peer = peer_address(tcp->socket.get());
  // A peer that cannot be read is not known to be this host.
  if (!peer) return std::string("an unknown peer");
  if (is_this_host(*peer)) return std::nullopt;
  return format_socket_address(*peer);
}

}  // namespace tarvok

#pragma once
// The TLS side of attach transports (TLS 1.3 and 1.2 over OpenSSL): client settings from the
// executor's PEM files, the handshake under a deadline, and the session shared by the reader, the
// writer and the shutdown control.
//
// The session runs over memory buffers, not over the socket: whoever holds the record's mutex moves
// bytes between the session and the socket. The reader receives on its own descriptor without the
// mutex, so a reader blocked on the network never stops a writer.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "link/attach_address.hpp"
#include "link/attach_transport.hpp"
#include "link/byte_stream.hpp"
#include "link/fd_stream.hpp"

namespace tarvok {

// Shared read-only by every connection made with it.
class AttachTlsConfig;

// Trust roots: the built-in bundle, or only the certificates of `tls_ca`. A client certificate
// and key come together or not at all. Failures are InvalidInput with the offending path in the
// text, or InvalidData when the TLS library cannot be set up.
IoResult<std::shared_ptr<const AttachTlsConfig>> load_client_tls_config(const AttachTlsOptions& options);

// The name checked against the server's certificate: the host of "host:port" without brackets. A
// DNS name is also sent as SNI; an IP address is checked as such. Neither: InvalidInput
// "'{}' is not a valid TLS server name: {}".
IoResult<std::string> tls_server_name(std::string_view host_port);

// A client session of `config` that expects `server_name`; InvalidData with the TLS error.
struct TlsClientSession;
IoResult<std::unique_ptr<TlsClientSession>> new_tls_client_session(const AttachTlsConfig& config,
                                                                   const std::string& server_name);

// Runs the handshake on `socket` (TCP_NODELAY set first). The whole handshake must end within
// `timeout`: past it, TimedOut "TLS handshake timed out"; a socket time-out on the way is returned as
// it is. On failure the session is dropped and the socket closed.
IoResult<AttachTransport> tls_handshake_with_timeout(std::unique_ptr<TlsClientSession> session, UniqueFd socket,
                                                     std::chrono::nanoseconds timeout);

// Settings, server name, TCP connect and handshake, in that order, all within `timeout`.
IoResult<AttachTransport> connect_tls_with_timeout(const std::string& host_port, std::chrono::nanoseconds timeout,
                                                   const AttachTlsOptions& options);

// The parts of a TLS transport (see TransportParts).
IoResult<TransportParts> tls_transport_parts(TlsAttachTransport transport);

}  // namespace tarvok

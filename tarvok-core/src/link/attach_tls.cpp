/*
 * Runs TLS for an attach connection with OpenSSL working on memory buffers, while this code moves
 * the encrypted bytes between those buffers and the socket. Connecting loads the certificates,
 * derives the server name, opens the TCP socket and drives the handshake under a deadline. The
 * finished session and its socket then live in one shared record used by the reader, the writer
 * and the shutdown call. OpenSSL calls on that record are made under its mutex, while waiting for
 * network input happens outside it, so an idle reader does not hold up writes.
 */
#include "link/attach_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "net/builtin_roots.hpp"

namespace tarvok {

namespace {

// One full TLS record with its header and the largest expansion.
constexpr std::size_t kTlsReceiveChunk = 16640;

}  // namespace

// What AttachTlsConfig and TlsClientSession hold: the header declares them, so no part of them is
// file-local.
struct SslCtxFree {
  // Drops one reference. A session made by SSL_new holds its own, so the context lives on until
  // the last session using it is freed.
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

IoError tls_invalid_input(std::string message) {
  return IoError{IoErrorKind::InvalidInput, std::move(message)};
}

// The oldest queued OpenSSL error as text, the queue emptied.
std::string take_tls_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

IoError invalid_data(std::string message) {
  return IoError{IoErrorKind::InvalidData, std::move(message)};
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reported as InvalidInput with the path and the system's reason, since the path comes from the
  // caller's options.
  if (!in) return std::unexpected(tls_invalid_input(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(tls_invalid_input(fmt::format("{}: read failed", path.string())));
  return std::move(content).str();
}

// Every certificate of a PEM text, in order; `source` names it in errors.
IoResult<std::vector<X509Ptr>> pem_certificates(std::string_view pem, const std::string& source) {
  // The BIO reads the caller's memory in place without copying, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(invalid_data(take_tls_error()));
  std::vector<X509Ptr> certs;
  // Emptied first, so that an error found after the loop was left by this parse and not by earlier
  // work on the thread.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  const unsigned long last = ERR_peek_last_error();
  // The loop ends on null both at the end of the text and at a damaged certificate. "No start
  // line" is the normal end, even for a text with no certificate; another error rejects the whole
  // text, including certificates already read.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(tls_invalid_input(fmt::format("{}: {}", source, take_tls_error())));
  }
  ERR_clear_error();
  return certs;
}

IoResult<std::vector<X509Ptr>> pem_file_certificates(const std::filesystem::path& path) {
  auto pem = read_file(path);
  if (!pem) return std::unexpected(pem.error());
  auto certs = pem_certificates(*pem, path.string());
  if (!certs) return certs;
  // An empty list is not an error for the parser but is one for a named file. The client chain
  // also relies on this check when it takes front().
  if (certs->empty())
    return std::unexpected(tls_invalid_input(fmt::format("{} holds no PEM certificates", path.string())));
  return certs;
}

}  // namespace

// Owns a finished context and hands it out as a plain pointer from a const object, because SSL_new
// takes a non-const one.
class AttachTlsConfig {
 public:
  explicit AttachTlsConfig(std::unique_ptr<SSL_CTX, SslCtxFree> ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};

// Builds the context in order: authorities, protocol versions, peer verification, then the
// optional client certificate and key. An early return frees the partly built context through its
// unique_ptr.
IoResult<std::shared_ptr<const AttachTlsConfig>> load_client_tls_config(const AttachTlsOptions& options) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(invalid_data(take_tls_error()));

  // Borrowed from the context, which keeps ownership, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (options.tls_ca) {
    auto roots = pem_file_certificates(*options.tls_ca);
    if (!roots) return std::unexpected(roots.error());
    for (const auto& cert : *roots) {
      // The store takes its own reference, so the certificates in roots may be released when the
      // vector goes.
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return std::unexpected(tls_invalid_input(fmt::format("{}: {}", options.tls_ca->string(), take_tls_error())));
      }
    }
  } else {
    auto roots = pem_certificates(builtin_root_certificates_pem(), "the built-in roots");
    // Recast from InvalidInput to InvalidData, because a failure in the built-in roots does not
    // come from the caller's options.
    if (!roots) return std::unexpected(invalid_data(roots.error().message));
    for (const auto& cert : *roots) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) return std::unexpected(invalid_data(take_tls_error()));
    }
  }

  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return std::unexpected(invalid_data(take_tls_error()));
  }
  // Makes the handshake fail when the server's chain does not verify. The expected name is not
  // known yet and is set on the session later.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // Compares presence, so one file without the other is rejected before either is opened.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return std::unexpected(tls_invalid_input("a client certificate and its key are set together or not at all"));
  }
  if (options.tls_cert) {
    const std::filesystem::path& cert_path = *options.tls_cert;
    const std::filesystem::path& key_path = *options.tls_key;
    auto chain = pem_file_certificates(cert_path);
    if (!chain) return std::unexpected(chain.error());
    // The file must start with the client's own certificate; what follows is sent as its chain.
    // With three certificates, index 0 is used here and 1 and 2 are added below.
    if (SSL_CTX_use_certificate(ctx.get(), chain->front().get()) != 1) {
      return std::unexpected(tls_invalid_input(fmt::format("{}: {}", cert_path.string(), take_tls_error())));
    }
    for (std::size_t i = 1; i < chain->size(); ++i) {
      // The add1 form takes a reference of its own, leaving the one in chain to be released by the
      // vector.
      if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1) {
        return std::unexpected(tls_invalid_input(fmt::format("{}: {}", cert_path.string(), take_tls_error())));
      }
    }
    auto key_pem = read_file(key_path);
    if (!key_pem) return std::unexpected(key_pem.error());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
    if (!key) return std::unexpected(tls_invalid_input(fmt::format("{}: {}", key_path.string(), take_tls_error())));
    // The key is checked against the certificate loaded above, so the certificate has to be in the
    // context first.
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      return std::unexpected(
          tls_invalid_input(fmt::format("the client certificate {} and key {} do not form a pair: {}",
                                        cert_path.string(), key_path.string(), take_tls_error())));
    }
  }
  return std::make_shared<const AttachTlsConfig>(std::move(ctx));
}

namespace {

// Accepts address literals alone; inet_pton does no name lookup.
bool is_ip_address(const std::string& name) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// A DNS name as certificates carry it: dot-separated labels of letters, digits, '-' and '_', none
// empty or longer than 63 bytes, none starting or ending with '-'; one trailing dot allowed.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last label is seen. "a.." loses one dot and becomes
  // "a.", whose second pass starts at 2, the size, and finds an empty label. After a good last
  // label start is size + 1 and the loop ends.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

IoResult<std::string> tls_server_name(std::string_view host_port) {
  // The last colon is the one before the port, so "[::1]:7070" yields "[::1]", and stripping the
  // brackets leaves "::1".
  const std::size_t colon = host_port.rfind(':');
  std::string_view host = host_port.substr(0, colon == std::string_view::npos ? host_port.size() : colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::string name(host);
  if (is_ip_address(name) || is_dns_name(name)) return name;
  return std::unexpected(tls_invalid_input(fmt::format("'{}' is not a valid TLS server name: invalid dns name", name)));
}

// One client connection's TLS state with the two memory buffers that stand in for a socket. The
// raw pointers are valid as long as ssl is.
struct TlsClientSession {
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* network_in = nullptr;   // received TLS bytes go in here (owned by ssl)
  BIO* network_out = nullptr;  // TLS records to send come out here (owned by ssl)
};

IoResult<std::unique_ptr<TlsClientSession>> new_tls_client_session(const AttachTlsConfig& config,
                                                                   const std::string& server_name) {
  auto session = std::make_unique<TlsClientSession>();
  session->ssl.reset(SSL_new(config.ctx()));
  if (!session->ssl) return std::unexpected(invalid_data(take_tls_error()));
  SSL* ssl = session->ssl.get();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // Until SSL_set_bio both buffers belong to this function. BIO_free ignores null, so the one
    // that was created is released whichever failed.
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(invalid_data(take_tls_error()));
  }
  // An empty input buffer asks for more bytes instead of reporting the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  // Passes ownership of both buffers to ssl; from here on they must not be freed separately.
  SSL_set_bio(ssl, in, out);
  session->network_in = in;
  session->network_out = out;
  bool ok = true;
  // An address is matched against the certificate's IP entries and sent in no server-name
  // extension, which carries DNS names. A DNS name is both sent in the extension and set as the
  // name the certificate must match.
  if (is_ip_address(server_name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 && SSL_set1_host(ssl, server_name.c_str()) == 1;
  }
  if (!ok) return std::unexpected(invalid_data(take_tls_error()));
  // Chooses the client role, which SSL_do_handshake needs to know before its first call.
  SSL_set_connect_state(ssl);
  return session;
}

// The session and the socket it talks over, shared by reader, writer and shutdown.
struct TlsSessionRecord {
  // Guards the session and the flag below. It also covers sending, so that records leave in the
  // order they were encrypted.
  std::mutex mutex;
  std::unique_ptr<TlsClientSession> session;
  UniqueFd socket;
  // Keeps a repeated shutdown from calling SSL_shutdown again, which would go on to look for the
  // peer's close_notify.
  bool close_notify_queued = false;
};

namespace {

// Sends every pending TLS record. The caller holds the record's mutex.
IoStatus send_pending_records(TlsClientSession& session, int socket) {
  char chunk[kTlsReceiveChunk];
  while (BIO_ctrl_pending(session.network_out) > 0) {
    const int n = BIO_read(session.network_out, chunk, sizeof chunk);
    if (n <= 0) break;
    std::size_t sent = 0;
    // BIO_read has already removed these bytes from the buffer, so a short send must be finished
    // from chunk.
    while (sent < static_cast<std::size_t>(n)) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // signal.
      const ssize_t w = ::send(socket, chunk + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(IoError::from_errno(errno));
      sent += static_cast<std::size_t>(w);
    }
  }
  return {};
}

// What a failed session call means, the OpenSSL error queue emptied. A failed certificate check
// says why.
IoError session_error(SSL* ssl) {
  std::string text = take_tls_error();
  const long verify = SSL_get_verify_result(ssl);
  // The queued error alone tends to say just that verification failed; the verify result adds the
  // cause, such as an expired certificate.
  if (verify != X509_V_OK) text = fmt::format("{}: {}", text, X509_verify_cert_error_string(verify));
  return invalid_data(std::move(text));
}

// Returns 0 when the peer has closed its side. An interrupted call is repeated, while an expired
// receive time-out ends as an error.
IoResult<std::size_t> receive_some(int fd, std::span<char> into) {
  while (true) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoError eof_without_close_notify() {
  return IoError{IoErrorKind::UnexpectedEof, "peer closed connection without sending TLS close_notify"};
}

// The TLS reader: plaintext out of the shared session, TLS bytes received on its own descriptor.
class TlsSource : public ByteSource {
 public:
  TlsSource(std::shared_ptr<TlsSessionRecord> record, UniqueFd fd) : record_(std::move(record)), fd_(std::move(fd)) {}

  IoResult<std::size_t> read_some(std::span<std::uint8_t> into) override { return read_tls_stream(into); }

 private:
  IoResult<std::size_t> read_tls_stream(std::span<std::uint8_t> into) {
    // A result of 0 means end of stream, so an empty request is answered before the session is
    // touched.
    if (into.empty()) return 0;
    std::vector<char> chunk;
    // Each round first tries to decrypt what is buffered and receives more if OpenSSL asks for it.
    // One record may take several rounds when it arrives in pieces.
    while (true) {
      {
        std::lock_guard lock(record_->mutex);
        SSL* ssl = record_->session->ssl.get();
        std::size_t got = 0;
        // SSL_get_error also looks at the thread's error queue, so a stale entry could make a
        // plain wait for input look like a failure.
        ERR_clear_error();
        const int ok = SSL_read_ex(ssl, into.data(), into.size(), &got);
        // Reading may answer the peer (a key update, say).
        auto sent = send_pending_records(*record_->session, record_->socket.get());
        if (ok == 1) {
          if (!sent) return std::unexpected(sent.error());
          return got;
        }
        switch (SSL_get_error(ssl, ok)) {
          case SSL_ERROR_ZERO_RETURN:
            return 0;  // close_notify, nothing left
          case SSL_ERROR_WANT_READ:
            break;
          default:
            return std::unexpected(session_error(ssl));
        }
        if (!sent) return std::unexpected(sent.error());
        // Reached when the socket has ended and OpenSSL still wants input, so no close_notify came
        // and the stream may be cut short. eof_ stays set, and later reads fail here without
        // receiving again.
        if (eof_) return std::unexpected(eof_without_close_notify());
      }
      chunk.resize(kTlsReceiveChunk);
      // Received without the mutex and on the reader's own descriptor, so writes and shutdown can
      // proceed while this call blocks.
      auto n = receive_some(fd_.get(), chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      // Taken again because network_in is part of the session that the writer also uses.
      std::lock_guard lock(record_->mutex);
      if (BIO_write(record_->session->network_in, chunk.data(), static_cast<int>(*n)) <= 0) {
        return std::unexpected(IoError{IoErrorKind::Other, "TLS session stopped accepting data"});
      }
    }
  }

  std::shared_ptr<TlsSessionRecord> record_;
  UniqueFd fd_;
  bool eof_ = false;
};

// Encrypts and sends in one step under the mutex, sharing the session with TlsSource.
class TlsSink : public ByteSink {
 public:
  explicit TlsSink(std::shared_ptr<TlsSessionRecord> record) : record_(std::move(record)) {}

  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return 0;
    std::lock_guard lock(record_->mutex);
    SSL* ssl = record_->session->ssl.get();
    std::size_t written = 0;
    ERR_clear_error();
    // Output goes to a memory buffer that grows, so a full socket does not show up here. Partial
    // writes are not enabled, so success covers the whole span.
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) return std::unexpected(session_error(ssl));
    auto sent = send_pending_records(*record_->session, record_->socket.get());
    if (!sent) return std::unexpected(sent.error());
    return written;
  }
  // Nothing is held back to flush: write_some has sent its records before it returns.
  IoStatus flush() override { return {}; }

 private:
  std::shared_ptr<TlsSessionRecord> record_;
};

IoStatus set_both_timeouts(int fd, SocketTimeout timeout) {
  if (auto st = set_socket_timeout(fd, SO_RCVTIMEO, timeout); !st) return st;
  return set_socket_timeout(fd, SO_SNDTIMEO, timeout);
}

}  // namespace

// Takes over session and socket, which are released on any failure. OpenSSL advances one step per
// round, and the loop then sends what it produced and receives what it needs.
IoResult<AttachTransport> tls_handshake_with_timeout(std::unique_ptr<TlsClientSession> session, UniqueFd socket,
                                                     std::chrono::nanoseconds timeout) {
  const int fd = socket.get();
  const int one = 1;
  // Turns off the delay that gathers small writes, so short frames go out at once.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SSL* ssl = session->ssl.get();
  std::vector<char> chunk(kTlsReceiveChunk);
  while (true) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl);
    const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, done);
    if (done == 1) {
      // The client's closing handshake message may still sit in the buffer when OpenSSL reports
      // success; the server would wait for it.
      if (auto st = send_pending_records(*session, fd); !st) return std::unexpected(st.error());
      // Clears the limits left by the last round; later ones are set through the transport's
      // parts.
      if (auto st = set_both_timeouts(fd, std::nullopt); !st) return std::unexpected(st.error());
      auto record = std::make_shared<TlsSessionRecord>();
      record->session = std::move(session);
      record->socket = std::move(socket);
      return AttachTransport(TlsAttachTransport{std::move(record), fd});
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      auto failure = session_error(ssl);
      send_pending_records(*session, fd);  // the alert telling the server why, when it can go out
      return std::unexpected(std::move(failure));
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Checked before setting the time-outs, since a zero value would remove the limit. With 10 s
    // allowed and 7 s spent, the next send or receive gets 3 s.
    if (left <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(IoError{IoErrorKind::TimedOut, "TLS handshake timed out"});
    }
    if (auto st = set_both_timeouts(fd, std::chrono::duration_cast<std::chrono::nanoseconds>(left)); !st) {
      return std::unexpected(st.error());
    }
    // Must come before the receive: the first hello is still in memory, and the server has nothing
    // to answer until it is sent.
    if (auto st = send_pending_records(*session, fd); !st) return std::unexpected(st.error());
    if (error == SSL_ERROR_WANT_WRITE) continue;
    auto n = receive_some(fd, chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      return std::unexpected(
          IoError{IoErrorKind::UnexpectedEof, "the peer closed the connection during the TLS handshake"});
    }
    if (BIO_write(session->network_in, chunk.data(), static_cast<int>(*n)) <= 0) {
      return std::unexpected(IoError{IoErrorKind::Other, "TLS session stopped accepting data"});
    }
  }
}

// Splits one connection into a reader, a writer and three control functions that can be used from
// different threads. They share the record, which lives until the last holder lets go.
IoResult<TransportParts> tls_transport_parts(TlsAttachTransport transport) {
  std::shared_ptr<TlsSessionRecord> record = std::move(transport.session);
  const int fd = record->socket.get();
  // The duplicate is numbered 3 or higher, clear of the standard streams, and is closed on exec.
  // It refers to the same socket, so options and shutdown applied through one descriptor affect
  // the others.
  UniqueFd reader_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!reader_fd) return std::unexpected(IoError::from_errno(errno));
  UniqueFd control_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!control_fd) return std::unexpected(IoError::from_errno(errno));
  // Shared because the three functions below use one descriptor and std::function needs callables
  // that can be copied.
  auto control = std::make_shared<UniqueFd>(std::move(control_fd));
  TransportParts parts{
      BufferedReader(std::make_unique<TlsSource>(record, std::move(reader_fd))),
      std::make_unique<TlsSink>(record),
      [control](SocketTimeout t) { return set_socket_timeout(control->get(), SO_RCVTIMEO, t); },
      [control](SocketTimeout t) { return set_socket_timeout(control->get(), SO_SNDTIMEO, t); },
      [control, record]() -> IoStatus {
        {
          std::lock_guard lock(record->mutex);
          // The close_notify is queued once and sent before the socket is shut, so the peer can
          // tell an orderly end from a cut connection.
          if (!record->close_notify_queued) {
            record->close_notify_queued = true;
            ERR_clear_error();
            SSL_shutdown(record->session->ssl.get());
            ERR_clear_error();
          }
          (void)send_pending_records(*record->session, record->socket.get());
        }
        // Runs even if sending the close_notify failed. It also wakes a reader blocked in recv,
        // which then sees the end of the stream.
        if (::shutdown(control->get(), SHUT_RDWR) != 0) return std::unexpected(IoError::from_errno(errno));
        return {};
      },
  };
  return parts;
}

IoResult<AttachTransport> connect_tls_with_timeout(const std::string& host_port, std::chrono::nanoseconds timeout,
                                                   const AttachTlsOptions& options) {
  // Certificate files and the server name are checked before connecting, so a bad option fails
  // without any network traffic.
  auto config = load_client_tls_config(options);
  if (!config) return std::unexpected(config.error());
  auto server_name = tls_server_name(host_port);
  if (!server_name) return std::unexpected(server_name.error());
  auto socket = connect_tcp_with_timeout(host_port, timeout);
  if (!socket) return std::unexpected(socket.error());
  // The session keeps its own reference to the context, so config may go out of scope when this
  // function returns.
  auto session = new_tls_client_session(**config, *server_name);
  if (!session) return std::unexpected(session.error());
  // The handshake gets the full timeout again, not what the TCP connect left of it.
  return tls_handshake_with_timeout(std::move(*session), std::move(*socket), timeout);
}

}  // namespace tarvok

// Attach transports against real listeners on this host: frames both ways over Unix, TCP and TLS
// (a private CA made with the openssl tool), connects and handshakes that give up, TLS files that
// are refused before anything is dialled, the end of a TLS stream, and a shutdown that wakes a
// reader blocked on the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "link/attach_transport.hpp"
#include "link/frame.hpp"
#include "support/temp_dir.hpp"

namespace tarvok {
namespace {

namespace aa = attach_address;
namespace em = executor_message;
namespace sm = scheduler_message;
using namespace std::chrono_literals;

// Upper bound for connects that should succeed or fail for some other reason. Tests about running
// out of time pass their own short limits, 100ms and 200ms.
constexpr auto kConnectTimeout = 10s;

// ---- listeners -------------------------------------------------------------------------------

struct Listener {
  // Owns the listening socket. Closing it also ends connections still waiting to be accepted, so a
  // Listener has to outlive the connects made to it.
  UniqueFd fd;
  AttachAddress address;  // plain TCP or Unix; TLS tests swap the scheme
  // Stays 0 for a Unix listener, which is found by its path.
  int port = 0;
};

// Binds to port 0, left so by the zeroed address, which makes the kernel pick a free port; test
// runs side by side therefore don't collide. The checks are EXPECT_ because ASSERT_ needs a
// function returning void.
Listener listen_tcp(int backlog = 8) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  // In and out argument: getsockname reads the room available from it and writes back the size
  // used. The call fills in the port the kernel chose, which is then turned from network to host
  // byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  return {std::move(fd), aa::Tcp{fmt::format("127.0.0.1:{}", port)}, port};
}

// Binding creates the socket file, so the path must not exist yet, and it has to fit into
// `sun_path` together with its closing zero. The callers use names inside a fresh TempDir.
Listener listen_unix(const std::string& path, int backlog = 8) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return {std::move(fd), aa::Unix{path}, 0};
}

// Blocks until a connection is in the queue. Callers on the test's own thread therefore connect
// first and accept afterwards; TlsServer calls it from its handshake thread instead.
UniqueFd accept_one(const Listener& l) {
  return UniqueFd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::span<const std::uint8_t> no_payload() {
  return {};
}

// Whether the thread sleeps in the kernel (state S in its stat line).
bool thread_sleeps(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself hold spaces or a ')', so the search
  // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state
  // letter. If the thread is gone the text is empty and the answer is false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// ---- the scheduler end of a connection -------------------------------------------------------

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// SSL_set_fd does not make the session the owner of the descriptor, so both are held here. A test
// can then close `fd` by itself while the session object lives on, which is how an abrupt end is
// produced.
struct ServerSsl {
  std::unique_ptr<SSL, SslDeleter> ssl;
  UniqueFd fd;
};

class SslSource : public ByteSource {
 public:
  explicit SslSource(std::shared_ptr<ServerSsl> s) : s_(std::move(s)) {}
  // Maps OpenSSL's results to the ByteSource contract: bytes read, 0 for a clean end, or an error.
  // Only a received close_notify gives SSL_ERROR_ZERO_RETURN and so counts as a clean end; a bare
  // end of the TCP stream is an error.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> into) override {
    std::size_t got = 0;
    if (SSL_read_ex(s_->ssl.get(), into.data(), into.size(), &got) == 1) return got;
    if (SSL_get_error(s_->ssl.get(), 0) == SSL_ERROR_ZERO_RETURN) return 0;
    // The error queue belongs to the thread, and SSL_get_error looks at it. Entries left behind
    // could distort the result of a later call, even one on another session used by the same
    // thread.
    ERR_clear_error();
    return std::unexpected(IoError{IoErrorKind::Other, "server read failed"});
  }

 private:
  std::shared_ptr<ServerSsl> s_;
};

class SslSink : public ByteSink {
 public:
  explicit SslSink(std::shared_ptr<ServerSsl> s) : s_(std::move(s)) {}
  // Partial writes are not enabled on the context, so a successful SSL_write_ex has taken the
  // whole span and `n` equals its size. Any failure is reported as BrokenPipe, whatever its cause.
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
    std::size_t n = 0;
    if (SSL_write_ex(s_->ssl.get(), bytes.data(), bytes.size(), &n) == 1) return n;
    ERR_clear_error();
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "server write failed"});
  }
  // Nothing is held back at this level: SSL_write_ex has already passed its records to the socket.
  IoStatus flush() override { return {}; }

 private:
  std::shared_ptr<ServerSsl> s_;
};

// The accepted end, plain or TLS, read and written on the test's thread.
struct SchedulerEnd {
  BufferedReader reader;
  BufferedWriter writer;
  std::shared_ptr<ServerSsl> ssl;  // TLS only
};

// Reader and writer each own a descriptor of the same connection. The copy has to be made before
// `fd` is moved away, and the connection closes only after both descriptors are closed.
SchedulerEnd plain_end(UniqueFd fd) {
  UniqueFd copy(::dup(fd.get()));
  return {fd_reader(std::move(copy)), fd_writer(std::move(fd)), nullptr};
}

// Source, sink and the returned end share one session. The third reference lets a test send
// close_notify or close the socket directly, beneath the buffered reader and writer.
SchedulerEnd tls_end(std::shared_ptr<ServerSsl> s) {
  return {BufferedReader(std::make_unique<SslSource>(s)), BufferedWriter(std::make_unique<SslSink>(s)), s};
}

// One hello from the executor, one hello_ack back.
void exchange_hello(BufferedWriter& writer, BufferedReader& reader, SchedulerEnd& scheduler) {
  // Both directions run on one thread: each frame is written in full before its reader starts.
  // That works because these frames are small enough to wait in the socket buffers.
  const em::Hello hello{"e-1", "python", "2.1.0", {"t"}, 2, 1, {"lease"}, std::nullopt};
  auto sent = write_executor_frame(writer, hello, no_payload());
  // A failed ASSERT_ leaves only this helper, not the test that called it, so a caller continues
  // with whatever state the exchange left behind.
  ASSERT_TRUE(sent) << sent.error().display();
  auto got = read_wire_frame(scheduler.reader);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->message, ExecutorMessage(hello));

  const sm::HelloAck ack{"sched-1", 1, {"lease", "steps"}};
  auto answered = write_scheduler_frame(scheduler.writer, ack, no_payload());
  ASSERT_TRUE(answered) << answered.error().display();
  auto reply = read_scheduler_frame(reader);
  ASSERT_TRUE(reply) << reply.error().display();
  // The reader also accepts frames of a type it does not know and returns them as UnknownFrame. A
  // null pointer here means the ack arrived but was not recognised.
  const auto* frame = std::get_if<SchedulerFrame>(&*reply);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->message, SchedulerMessage(ack));
}

// ---- TLS material ----------------------------------------------------------------------------

class TlsMaterial {
 public:
  // Creates a private CA and three certificates signed by it: one for localhost, one for another
  // host and one for the client. Added to these are a key that matches none of them and a PEM file
  // without a certificate, so each refusal can be provoked by exactly one wrong file.
  TlsMaterial() {
    // The file names in the commands are relative, hence the change into the temporary directory
    // first. The tool's output is discarded, so a failure shows only as a non-zero status along
    // with the command text.
    const auto run = [&](const std::string& args) {
      const std::string command = fmt::format("cd '{}' && openssl {} >/dev/null 2>&1", dir_.path().string(), args);
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    };
    // `-nodes` leaves the private keys unencrypted. Otherwise the tool would ask for a passphrase
    // and the test would wait for input.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run(fmt::format("req -x509 {} -keyout ca.key -out ca.pem -days 2 -subj /CN=tarvok-test-ca", ec));
    std::ofstream(dir_.file("server.ext")) << "subjectAltName=DNS:localhost\n";
    run(fmt::format("req {} -keyout server.key -out server.csr -subj /CN=localhost", ec));
    run("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out "
        "server.pem");
    // Signed by the same CA as the server certificate, so its chain is good and only the host name
    // can be at fault.
    std::ofstream(dir_.file("elsewhere.ext")) << "subjectAltName=DNS:elsewhere.test\n";
    run(fmt::format("req {} -keyout elsewhere.key -out elsewhere.csr -subj /CN=elsewhere.test", ec));
    run("x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile elsewhere.ext -out "
        "elsewhere.pem");
    run(fmt::format("req {} -keyout client.key -out client.csr -subj /CN=executor", ec));
    run("x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem");
    // A valid key that was never used for a certificate, needed for the case where certificate and
    // key both load but do not belong together.
    run("genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out other.key");
    std::ofstream(dir_.file("empty.pem")) << "no certificates here\n";
  }
  // Only builds the path and does not ask for the file to exist; one test uses it for a name that
  // was never created.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  testing::TempDir dir_;
};

const TlsMaterial& tls_material() {
  // Built on the first call and shared by the tests in this process, so the openssl commands run
  // once. Initialisation of a local static is thread-safe.
  static const TlsMaterial material;
  return material;
}

// A TLS listener on 127.0.0.1 with a CA-issued certificate ("server": for localhost). `accept_async` runs one
// server handshake on its own thread; `finish` hands back the session, or null if it failed.
class TlsServer {
 public:
  // The thread starts last in the constructor, once the listener and the context are complete,
  // because it uses both. `cert` picks the pair of files, so "elsewhere" loads elsewhere.pem and
  // elsewhere.key.
  explicit TlsServer(bool require_client_cert = false, const std::string& cert = "server") : listener_(listen_tcp()) {
    const auto& m = tls_material();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), m.file(cert + ".pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), m.file(cert + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    if (require_client_cert) {
      EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_.get(), m.file("ca.pem").c_str(), nullptr), 1);
      // SSL_VERIFY_PEER alone would ask for a client certificate yet still accept a client that
      // sends none. The second flag turns its absence into a failed handshake.
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // The client's connect blocks until the TLS handshake is over, so the server side needs a
    // thread of its own. With both on the test's thread, each would wait for the other.
    handshake_ = std::thread([this] {
      auto s = std::make_shared<ServerSsl>();
      s->fd = accept_one(listener_);
      s->ssl.reset(SSL_new(ctx_.get()));
      SSL_set_fd(s->ssl.get(), s->fd.get());
      // `server_` is set only after a complete handshake. In any other case the session is dropped
      // when the thread ends, its socket closes, and finish() returns null.
      if (SSL_accept(s->ssl.get()) == 1) {
        server_ = s;
      }
      ERR_clear_error();
    });
  }
  // Covers a test that left before calling finish(). Destroying a thread that is still joinable
  // would terminate the process.
  ~TlsServer() {
    if (handshake_.joinable()) {
      // Wake an accept that no client reached.
      ::shutdown(listener_.fd.get(), SHUT_RDWR);
      handshake_.join();
    }
  }
  std::string host_port(const std::string& host) const { return fmt::format("{}:{}", host, listener_.port); }
  std::shared_ptr<ServerSsl> finish() {
    // The join makes the thread's write to `server_` visible here, so nothing may read that field
    // earlier. Call this once, and only after a client has dialled: a second join throws, and
    // without a client the accept keeps waiting.
    handshake_.join();
    return server_;
  }

 private:
  Listener listener_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::shared_ptr<ServerSsl> server_;
  std::thread handshake_;
};

// ---- plain sockets ---------------------------------------------------------------------------

enum class Kind { Unix, Tcp, Tls };

// Supplies the last part of each test's name, such as ".../Unix". GoogleTest requires these to be
// unique and made of letters, digits and underscores.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Unix:
      return "Unix";
    case Kind::Tcp:
      return "Tcp";
    case Kind::Tls:
      return "Tls";
  }
  return "";
}

// A connected pair of one kind: the executor's transport and the scheduler's end.
struct Connection {
  // Declared first and therefore destroyed last, so the directory with the Unix socket file
  // outlives the listener and the transport.
  std::unique_ptr<testing::TempDir> dir;
  // Set for Unix and TCP, while `tls_server` is set for TLS; the other one stays empty.
  std::optional<Listener> listener;
  std::unique_ptr<TlsServer> tls_server;
  // A placeholder until connect_kind moves the connected transport in. Whether a connection exists
  // is told by `scheduler`, not by this field.
  AttachTransport transport{TcpAttachTransport{}};
  std::string expected_label;
  // Empty when the connect or the server's handshake failed, which is why tests assert on it
  // before using anything else.
  std::optional<SchedulerEnd> scheduler;
};

// For Unix and TCP, connecting before accepting works on one thread because the kernel completes
// the connect into the listener's backlog. For TLS the server's own thread answers the handshake
// meanwhile.
Connection connect_kind(Kind kind) {
  Connection c;
  c.dir = std::make_unique<testing::TempDir>();
  IoResult<AttachTransport> transport = std::unexpected(IoError{});
  switch (kind) {
    case Kind::Unix:
      c.listener = listen_unix(c.dir->file("s.sock"));
      transport = connect_attach_address(c.listener->address, kConnectTimeout, std::nullopt);
      c.expected_label = "unix:" + c.dir->file("s.sock");
      break;
    case Kind::Tcp:
      c.listener = listen_tcp();
      transport = connect_attach_address(c.listener->address, kConnectTimeout, std::nullopt);
      c.expected_label = fmt::format("tcp:127.0.0.1:{}", c.listener->port);
      break;
    case Kind::Tls:
      c.tls_server = std::make_unique<TlsServer>();
      transport = connect_attach_address(aa::Tls{c.tls_server->host_port("localhost")}, kConnectTimeout,
                                         AttachTlsOptions{tls_material().file("ca.pem"), {}, {}});
      // The name dialled is localhost, but the label shows the address that was reached.
      c.expected_label = fmt::format("tls:{}", c.tls_server->host_port("127.0.0.1"));
      break;
  }
  EXPECT_TRUE(transport) << transport.error().message;
  // The failure is already recorded. Returning with `scheduler` empty lets the calling test stop
  // at its own assertion.
  if (!transport) return c;
  c.transport = std::move(*transport);
  if (kind == Kind::Tls) {
    auto server = c.tls_server->finish();
    EXPECT_NE(server, nullptr);
    if (server) c.scheduler = tls_end(server);
  } else {
    c.scheduler = plain_end(accept_one(*c.listener));
  }
  return c;
}

class AttachTransportTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, AttachTransportTest, ::testing::Values(Kind::Unix, Kind::Tcp, Kind::Tls), kind_name);

TEST_P(AttachTransportTest, FramesGoBothWaysAndThePeerIsLabelled) {
  auto c = connect_kind(GetParam());
  ASSERT_TRUE(c.scheduler);
  EXPECT_EQ(c.transport.peer_label(), c.expected_label);
  // Taking the transport apart consumes it, so the label has to be read before this point.
  auto parts = std::move(c.transport).into_parts();
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_TRUE(parts->set_write_timeout(30s));
  // Bounds the wait for the ack: if it never came, the test would fail after ten seconds rather
  // than hang.
  ASSERT_TRUE(parts->set_read_timeout(10s));
  BufferedWriter writer(std::move(parts->writer));
  exchange_hello(writer, parts->reader, *c.scheduler);
  ASSERT_TRUE(parts->set_read_timeout(std::nullopt));
  // Zero is refused rather than taken to mean "wait for ever"; that is what nullopt, used on the
  // line above, stands for.
  EXPECT_EQ(parts->set_read_timeout(0s).error().kind, IoErrorKind::InvalidInput);

  // After our shutdown the scheduler sees the stream end (for TLS: with close_notify).
  ASSERT_TRUE(parts->shutdown());
  auto end = read_wire_frame(c.scheduler->reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<protocol_error::PeerClosed>()) << end.error().display();
}

TEST_P(AttachTransportTest, ShutdownWakesABlockedReaderWhileWritesGoOn) {
  auto c = connect_kind(GetParam());
  ASSERT_TRUE(c.scheduler);
  auto parts = std::move(c.transport).into_parts();
  ASSERT_TRUE(parts);
  // 0 means the reader thread has not started yet. Atomic because that thread writes it while the
  // test's thread polls it.
  std::atomic<pid_t> reader_tid{0};
  // The outer optional tells "the read never returned" from "it returned an error". It is read
  // only after the reader thread has been joined.
  std::optional<ProtocolResult<std::variant<SchedulerFrame, UnknownFrame>>> read;
  std::thread reader([&] {
    reader_tid = ::gettid();
    read = read_scheduler_frame(parts->reader);
  });
  // No signal says "blocked in recv"; the kernel's thread state does.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The id is tested first, so /proc is not asked about thread 0. The deadline keeps the loop
  // finite, and the test then goes on whether or not the reader was seen asleep.
  while ((reader_tid == 0 || !thread_sleeps(reader_tid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }

  BufferedWriter writer(std::move(parts->writer));
  // The scheduler has sent nothing, so the reader stays blocked during this write. If writing had
  // to wait for a read in progress to finish, the test would hang here.
  ASSERT_TRUE(write_executor_frame(writer, em::Heartbeat{1}, no_payload()));
  auto heartbeat = read_wire_frame(c.scheduler->reader);
  ASSERT_TRUE(heartbeat) << heartbeat.error().display();
  EXPECT_EQ(heartbeat->message, ExecutorMessage(em::Heartbeat{1}));

  // Called from a third thread, as shutdown must work while another thread is inside a read. No
  // frame is on its way to the reader, so only this call can end the read; otherwise the reader's
  // join below would never return.
  std::thread stopper([&] { EXPECT_TRUE(parts->shutdown()); });
  stopper.join();
  reader.join();
  ASSERT_TRUE(read.has_value());
  // The woken read has to end in an error, but which one is left open. The write after it proves
  // that shutdown closed the sending direction as well.
  EXPECT_FALSE(*read);
  EXPECT_FALSE(write_executor_frame(writer, em::Heartbeat{1}, no_payload()));
}

// ---- connect time-outs -----------------------------------------------------------------------

TEST(AttachConnectTest, ConnectsToAFullBacklogGiveUp) {
  testing::TempDir dir;
  // A backlog of 0 still lets Linux queue a connection, so the first connects may succeed. The
  // loop below therefore dials until one fails, at most 16 times, instead of expecting the first
  // to time out.
  const Listener listeners[] = {listen_tcp(0), listen_unix(dir.file("full.sock"), 0)};
  for (const auto& l : listeners) {
    SCOPED_TRACE(fmt_attach_peer(l.address));
    // Nobody accepts: once the backlog is full the next connect waits until its time-out.
    std::vector<AttachTransport> queued;
    std::optional<IoError> failure;
    for (int i = 0; i < 16 && !failure; ++i) {
      auto t = connect_attach_address(l.address, 100ms, std::nullopt);
      if (t) {
        // Keeps earlier connections open while later ones dial, so the queue is not filled with
        // peers that have already gone.
        queued.push_back(std::move(*t));
      } else {
        failure = t.error();
      }
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, IoErrorKind::TimedOut) << failure->message;
  }
}

TEST(AttachConnectTest, DialFailuresNameTheirCause) {
  testing::TempDir dir;
  // An empty port and 70000, which is above 65535, fail as port values. The .invalid domain is
  // reserved and never resolves; its expected text ends at the colon because the resolver's own
  // wording follows.
  const std::pair<AttachAddress, std::string> cases[] = {
      {aa::Tcp{"127.0.0.1:"}, "'127.0.0.1:' is not a valid host:port: invalid port value"},
      {aa::Tcp{"127.0.0.1:70000"}, "'127.0.0.1:70000' is not a valid host:port: invalid port value"},
      {aa::Tcp{"no-such-host.invalid:7070"}, "'no-such-host.invalid:7070' is not a valid host:port: "},
      {aa::Unix{dir.file("absent.sock")}, "No such file or directory"},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(fmt_attach_peer(address));
    auto t = connect_attach_address(address, kConnectTimeout, std::nullopt);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message.starts_with(message) || t.error().message.find(message) != std::string::npos)
        << t.error().message;
  }
}

// ---- the attach token ------------------------------------------------------------------------

sockaddr_storage socket_address(const std::string& ip, int port) {
  sockaddr_storage s{};
  // A colon tells the families apart: IPv6 text always has one, dotted IPv4 never does.
  // `sockaddr_storage` is large enough and suitably aligned for either.
  if (ip.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr), 1);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr), 1);
  }
  return s;
}

TEST(AttachTokenTest, TravelsInClearOnlyOnThisHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", ""},
      {"127.200.3.4", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"10.0.0.5", "refusing to send the attach token in clear to 10.0.0.5:7070: dial tls://sched.lan:7070 instead"},
      {"128.0.0.1", "refusing to send the attach token in clear to 128.0.0.1:7070: dial tls://sched.lan:7070 instead"},
      {"2001:db8::1",
       "refusing to send the attach token in clear to [2001:db8::1]:7070: dial tls://sched.lan:7070 instead"},
      {"::ffff:10.0.0.5",
       "refusing to send the attach token in clear to [::ffff:10.0.0.5]:7070: dial tls://sched.lan:7070 instead"},
  };
  for (const auto& [ip, refusal] : cases) {
    SCOPED_TRACE(ip);
    auto st = check_attach_token_peer(socket_address(ip, 7070), "sched.lan:7070");
    if (refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message, refusal);
    }
  }
}

TEST(AttachTokenTest, ALoopbackConnectionMayCarryIt) {
  auto l = listen_tcp();
  auto t = connect_attach_address(l.address, kConnectTimeout, std::nullopt);
  ASSERT_TRUE(t) << t.error().message;
  // Applies the same rule to a live connection instead of an address made up for the test. No
  // accept is needed, since the connect completes in the backlog.
  EXPECT_TRUE(check_attach_token_transport(*t, l.address));
}

// ---- TLS -------------------------------------------------------------------------------------

TEST(AttachTlsTest, TheServerCertificateMustChainToTheTrustedRootsAndName) {
  const auto& m = tls_material();
  struct Case {
    std::string name;
    std::string host;
    AttachTlsOptions options;
    bool require_client_cert;
    std::string cert;
    std::string refusal;  // empty: accepted
  };
  const AttachTlsOptions private_ca{m.file("ca.pem"), {}, {}};
  // Each refused case breaks one condition only: no trusted root, a good chain with another DNS
  // name, or the right server dialled by an address its certificate does not list.
  const Case cases[] = {
      {"private CA", "localhost", private_ca, false, "server", ""},
      {"client certificate",
       "localhost",
       {m.file("ca.pem"), m.file("client.pem"), m.file("client.key")},
       true,
       "server",
       ""},
      {"built-in roots only", "localhost", {}, false, "server", "unable to get local issuer certificate"},
      {"another host's certificate", "localhost", private_ca, false, "elsewhere", "hostname mismatch"},
      {"address not in the certificate", "127.0.0.1", private_ca, false, "server", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.require_client_cert, c.cert);
    auto t = connect_attach_address(aa::Tls{server.host_port(c.host)}, kConnectTimeout, c.options);
    // Joins the server thread before any assertion can leave the loop body. Each case builds a new
    // server because one server answers a single handshake.
    auto accepted = server.finish();
    if (c.refusal.empty()) {
      ASSERT_TRUE(t) << t.error().message;
      ASSERT_NE(accepted, nullptr);
      auto parts = std::move(*t).into_parts();
      ASSERT_TRUE(parts);
      auto scheduler = tls_end(accepted);
      BufferedWriter writer(std::move(parts->writer));
      // A finished connect alone does not prove that the client certificate was accepted: in TLS
      // 1.3 the client completes its side before the server has checked it. The server's session
      // and this exchange in both directions do.
      exchange_hello(writer, parts->reader, scheduler);
    } else {
      ASSERT_FALSE(t);
      // InvalidData marks a certificate that failed verification, as opposed to InvalidInput for
      // settings that are wrong before any dial.
      EXPECT_EQ(t.error().kind, IoErrorKind::InvalidData);
      EXPECT_NE(t.error().message.find(c.refusal), std::string::npos) << t.error().message;
      EXPECT_EQ(accepted, nullptr);
    }
  }
}

TEST(AttachTlsTest, BadSettingsFailBeforeDialling) {
  const auto& m = tls_material();
  // Nothing listens on port 1: an error other than the expected one would mean a dial was tried.
  const AttachAddress tls = aa::Tls{"localhost:1"};
  const std::string missing = m.file("missing.pem");
  struct Case {
    AttachAddress address;
    AttachTlsOptions options;
    std::string message;
  };
  // Checked in turn: TLS options on an address without TLS, half a client pair, files that are
  // absent or hold no certificate, a certificate given as the key, a key from another pair, and
  // host names that are not valid DNS names.
  const Case cases[] = {
      {aa::Tcp{"127.0.0.1:7070"},
       {m.file("ca.pem"), {}, {}},
       "TLS options are set, but 'tcp://127.0.0.1:7070' is a plaintext address — dial tls://127.0.0.1:7070 instead"},
      {aa::Unix{"/run/x.sock"},
       {{}, {}, m.file("client.key")},
       "TLS options are set, but unix:/run/x.sock is a local socket that TLS does not apply to"},
      {tls, {{}, m.file("client.pem"), {}}, "a client certificate and its key are set together or not at all"},
      {tls,
       {m.file("ca.pem"), {}, m.file("client.key")},
       "a client certificate and its key are set together or not at all"},
      {tls, {missing, {}, {}}, missing + ": No such file or directory"},
      {tls, {m.file("empty.pem"), {}, {}}, m.file("empty.pem") + " holds no PEM certificates"},
      {tls, {{}, m.file("empty.pem"), m.file("client.key")}, m.file("empty.pem") + " holds no PEM certificates"},
      {tls, {{}, m.file("client.pem"), m.file("client.pem")}, m.file("client.pem") + ": "},
      {tls,
       {{}, m.file("client.pem"), m.file("other.key")},
       fmt::format("the client certificate {} and key {} do not form a pair: ", m.file("client.pem"),
                   m.file("other.key"))},
      {aa::Tls{"bad name!:7070"}, {}, "'bad name!' is not a valid TLS server name: invalid dns name"},
      {aa::Tls{"-lead.example:7070"}, {}, "'-lead.example' is not a valid TLS server name: invalid dns name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto t = connect_attach_address(c.address, kConnectTimeout, c.options);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, IoErrorKind::InvalidInput);
    // Only the beginning is compared, because several messages end in text from the TLS library
    // that may vary.
    EXPECT_TRUE(t.error().message.starts_with(c.message)) << t.error().message;
  }
}

TEST(AttachTlsTest, AServerThatNeverAnswersEndsTheHandshakeAtItsDeadline) {
  auto l = listen_tcp();  // the kernel completes the TCP connect; nobody ever speaks TLS
  // The TCP connect succeeds through the backlog, so the 200ms limit has to cover the handshake as
  // well for this call to return.
  auto t = connect_attach_address(aa::Tls{fmt::format("localhost:{}", l.port)}, 200ms,
                                  AttachTlsOptions{tls_material().file("ca.pem"), {}, {}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, IoErrorKind::TimedOut) << t.error().message;
}

TEST(AttachTlsTest, AnEndWithoutCloseNotifyIsAnError) {
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "abrupt");
    auto c = connect_kind(Kind::Tls);
    ASSERT_TRUE(c.scheduler);
    auto parts = std::move(c.transport).into_parts();
    ASSERT_TRUE(parts);
    // A whole frame goes out before the end, so both variants stop exactly between two frames.
    // Nothing but close_notify then separates a finished stream from a cut one.
    ASSERT_TRUE(write_scheduler_frame(c.scheduler->writer, sm::Shutdown{}, no_payload()));
    // Sends close_notify without waiting for the peer's answer. Closing the descriptor next ends
    // the TCP stream in both variants, after which the scheduler's reader and writer can no longer
    // be used.
    if (close_notify) SSL_shutdown(c.scheduler->ssl->ssl.get());
    c.scheduler->ssl->fd.reset();

    auto frame = read_scheduler_frame(parts->reader);
    ASSERT_TRUE(frame) << frame.error().display();
    auto end = read_scheduler_frame(parts->reader);
    ASSERT_FALSE(end);
    if (close_notify) {
      EXPECT_TRUE(end.error().is<protocol_error::PeerClosed>()) << end.error().display();
    } else {
      const auto* io = end.error().get<protocol_error::Io>();
      ASSERT_NE(io, nullptr) << end.error().display();
      // The kind has to differ from PeerClosed: without close_notify the reader cannot know
      // whether more data was meant to follow.
      EXPECT_EQ(io->error.kind, IoErrorKind::UnexpectedEof);
      EXPECT_EQ(io->error.message, "peer closed connection without sending TLS close_notify");
      // And it stays an error: a later read never reports a clean end.
      EXPECT_FALSE(read_scheduler_frame(parts->reader));
    }
  }
}

}  // namespace
}  // namespace tarvok

/*
 * Drives one hiredis connection: connects and logs in, writes a batch of commands in RESP form,
 * reads back one reply per command, and turns transport failures into RedisClientError.
 * RedisClient does the wire work; RedisConnection holds it for one operation, judges error
 * replies, unpacks transactions and records in broken_ that the connection must not be reused.
 * Writes bypass hiredis's output buffer while reads go through its reader, so both report failure
 * through the context's err field. Replies are matched to commands by position alone, which is why
 * a failed exchange cannot be resumed.
 */
#include "redis_client/connection.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "redis_client/pool.hpp"
#include "util/network_wait.hpp"

namespace tarvok {

namespace {

// Blocks SIGPIPE in this thread for its scope and swallows the one our own writes raise, so a
// server that went away fails the write with EPIPE instead of killing the process.
class SigpipeSuppressed {
 public:
  // Blocks the signal first and looks at the pending set afterwards. A SIGPIPE already pending
  // here is remembered, so the destructor leaves it for whoever it was meant for.
  SigpipeSuppressed() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // Takes a newly pending SIGPIPE out before the old mask returns; in the other order, unblocking
  // would deliver it. The zero time-out keeps sigtimedwait from waiting, and errno is put back so
  // this cleanup does not hide the guarded call's error.
  ~SigpipeSuppressed() {
    const int saved_errno = errno;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
  }
  SigpipeSuppressed(const SigpipeSuppressed&) = delete;
  SigpipeSuppressed& operator=(const SigpipeSuppressed&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Zero and negative values become 1 ms, because a zero timeval on a socket means no time-out at
// all. 1500 ms gives 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  const auto count = ms.count() > 0 ? ms.count() : 1;
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

// Copies the whole tree, nested arrays by recursion, so the caller still owns and frees `raw`.
// Text is taken by length, which keeps embedded NUL bytes.
RedisReply convert_reply(const redisReply& raw) {
  switch (raw.type) {
    case REDIS_REPLY_STRING:
      return RedisReply::bulk(std::string(raw.str, raw.len));
    case REDIS_REPLY_STATUS:
      return RedisReply::status(std::string(raw.str, raw.len));
    case REDIS_REPLY_ERROR:
      return RedisReply::error(std::string(raw.str, raw.len));
    case REDIS_REPLY_INTEGER:
      return RedisReply::integer_reply(raw.integer);
    case REDIS_REPLY_NIL:
      return RedisReply::nil();
    case REDIS_REPLY_ARRAY: {
      std::vector<RedisReply> elements;
      elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) elements.push_back(convert_reply(*raw.element[i]));
      return RedisReply::array(std::move(elements));
    }
    default:
      // RESP3 kinds; never sent to a RESP2 client.
      return raw.str != nullptr ? RedisReply::bulk(std::string(raw.str, raw.len)) : RedisReply::nil();
  }
}

// Passes the server's text on unchanged; run_script relies on that to recognise NOSCRIPT.
std::unexpected<RedisClientError> error_reply(const RedisReply& reply) {
  return std::unexpected(RedisClientError{RedisErrorKind::ErrorReply, reply.text, {}});
}

// Calls `visit` with every command sent for `commands`: a span's as they are, a pipeline's in
// order, a transaction's between MULTI and EXEC. Nothing is copied.
template <class Visit>
void for_each_sent(std::span<const RedisCommand> commands, Visit&& visit) {
  for (const RedisCommand& command : commands) visit(command);
}

// Counting, sizing and formatting all walk the commands through this function, so they agree on
// how many replies to expect: a transaction of three commands gives five visits.
template <class Visit>
void for_each_sent(const RedisPipeline& pipeline, Visit&& visit) {
  static const RedisCommand multi{"MULTI"};
  static const RedisCommand exec{"EXEC"};
  if (pipeline.is_transaction()) visit(multi);
  for (const auto& entry : pipeline.entries()) visit(entry.command);
  if (pipeline.is_transaction()) visit(exec);
}

// Reached when a guard is used after it was moved from or released. That is a programming error
// with no connection left to report on, so it ends the process instead of returning an error.
[[noreturn]] void abort_released_guard() {
  std::fputs("tarvok: internal error: a RedisConnection holds its connection until drop\n", stderr);
  std::abort();
}

// Counts of the exchanges (one write, its replies read) and commands every client of the process
// runs, by command name, kept only when TARVOK_REDIS_COUNTS names a file: the benchmark reads the
// totals from it after the process exits.
struct ExchangeCounts {
  // Guards the counters, which any thread running an exchange may update.
  std::mutex mu;
  std::int64_t exchanges = 0;
  std::map<std::string, std::int64_t, std::less<>> commands;
  std::string path;
};

// Reads the environment once, on the first call; null means counting is off for the life of the
// process. The atexit handler is registered after `kept` is constructed, so it runs before `kept`
// is destroyed.
ExchangeCounts* exchange_counts() {
  static ExchangeCounts* counts = []() -> ExchangeCounts* {
    const char* path = std::getenv("TARVOK_REDIS_COUNTS");
    if (path == nullptr || *path == '\0') return nullptr;
    static ExchangeCounts kept;
    kept.path = path;
    std::atexit([] {
      std::lock_guard lock(kept.mu);
      if (std::FILE* out = std::fopen(kept.path.c_str(), "w")) {
        fmt::print(out, "exchanges {}\n", kept.exchanges);
        for (const auto& [name, n] : kept.commands) fmt::print(out, "command {} {}\n", name, n);
        std::fclose(out);
      }
    });
    return &kept;
  }();
  return counts;
}

// Runs only after send_all succeeded, which has already refused commands without a name, so
// args.front() exists. MULTI and EXEC are counted like the rest, and names are upper-cased so that
// "get" and "GET" share one entry.
template <class Commands>
void count_exchange(const Commands& commands) {
  ExchangeCounts* counts = exchange_counts();
  if (counts == nullptr) return;
  std::lock_guard lock(counts->mu);
  ++counts->exchanges;
  for_each_sent(commands, [&](const RedisCommand& command) {
    std::string name = command.args.front();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++counts->commands[name];
  });
}

}  // namespace

// ---- RedisClient -------------------------------------------------------------------------------

void RedisClient::ContextFree::operator()(redisContext* context) const {
  // Closes the descriptor without a QUIT, so dropping a forked child's copy leaves the parent's
  // session alone.
  redisFree(context);
}

RedisClient::~RedisClient() = default;

// Works in three steps: connect, log in under the connect bound, then switch to the command bound.
// An error at any step returns before the client is handed out.
std::expected<RedisClient, RedisClientError> RedisClient::open(const RedisConnectionInfo& info,
                                                               const RedisTimeouts& timeouts) {
  NetworkWait waiting;  // the connect and the login
  redisContext* raw = nullptr;
  int connect_errno = 0;
  {
    SigpipeSuppressed quiet;
    const timeval connect_timeout = to_timeval(timeouts.connect);
    switch (info.transport) {
      case RedisTransport::Tcp:
        raw = redisConnectWithTimeout(info.host.c_str(), info.port, connect_timeout);
        break;
      case RedisTransport::Unix:
        raw = redisConnectUnixWithTimeout(info.socket_path.c_str(), connect_timeout);
        break;
    }
    // Taken at once, before later calls can change errno.
    connect_errno = errno;
  }
  // hiredis returns null only when it cannot allocate the context; a failed connect comes back as
  // a context with err set.
  if (raw == nullptr) return std::unexpected(RedisClientError{RedisErrorKind::Client, "out of memory", {}});
  const std::string address = redis_address_text(info);
  // Owns the context from here on, so every return below also closes the socket.
  RedisClient client(raw, address);
  if (raw->err != 0) {
#ifdef REDIS_ERR_TIMEOUT
    const bool timed_out = raw->err == REDIS_ERR_TIMEOUT || connect_errno == ETIMEDOUT;
#else
    // Without a time-out code of its own, hiredis reports an I/O error and the cause is left in
    // errno.
    const bool timed_out = raw->err == REDIS_ERR_IO && connect_errno == ETIMEDOUT;
#endif
    return std::unexpected(RedisClientError{
        RedisErrorKind::Io, fmt::format("could not connect to {}", address),
        timed_out ? fmt::format("no answer within {} ms (connect_timeout_ms)", timeouts.connect.count())
                  : std::string(raw->errstr)});
  }
  // The login belongs to connecting: a server that accepts and never answers fails within the
  // connect bound.
  if (auto bounded = client.bound_replies(timeouts.connect, "connect_timeout_ms"); !bounded) {
    return std::unexpected(std::move(bounded).error());
  }
  std::vector<RedisCommand> login;
  if (info.password) {
    // AUTH takes the password alone or the username before it, so the order of the two arg() calls
    // matters.
    RedisCommand auth{"AUTH"};
    if (info.username) auth.arg(*info.username);
    login.push_back(std::move(auth.arg(*info.password)));
  }
  // A new connection starts on database 0, so SELECT is needed only for another one.
  if (info.database != 0) login.push_back(std::move(RedisCommand{"SELECT"}.arg(info.database)));
  if (!login.empty()) {
    // AUTH and SELECT go out together. The replies are checked in order, so a refused AUTH is
    // reported rather than the SELECT failure that follows from it.
    auto replies = client.exchange(login);
    if (!replies) return std::unexpected(std::move(replies).error());
    for (const auto& reply : *replies) {
      if (reply.is_error()) return error_reply(reply);
    }
  }
  if (auto bounded = client.bound_replies(timeouts.read_write, "command_timeout_ms"); !bounded) {
    return std::unexpected(std::move(bounded).error());
  }
  return client;
}

// The bound and its name are stored only once the socket has accepted the time-out, so time-out
// messages quote the bound in force. `setting` is kept as a view and must outlive the client.
std::expected<void, RedisClientError> RedisClient::bound_replies(std::chrono::milliseconds bound,
                                                                 std::string_view setting) {
  if (redisSetTimeout(context_.get(), to_timeval(bound)) != REDIS_OK) {
    return std::unexpected(RedisClientError{
        RedisErrorKind::Io, fmt::format("could not set the time-outs of {}", address_), context_->errstr});
  }
  reply_bound_ = bound;
  bound_setting_ = setting;
  return {};
}

// The context is null in a client that was moved from; that counts as failed too.
bool RedisClient::failed() const {
  return context_ == nullptr || context_->err != 0;
}

bool RedisClient::is_open() const {
  return !failed() && (context_->flags & REDIS_CONNECTED) != 0;
}

bool RedisClient::looks_open() const {
  if (!is_open()) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent junk).
  pollfd fd{context_->fd, POLLIN, 0};
  // A zero time-out makes this a check, not a wait. Data, end of file and hang-up all give 1, and
  // a failing poll gives -1, so only 0 passes. Call it only when no reply is outstanding, since an
  // unread reply looks the same as a closed socket.
  const int ready = poll(&fd, 1, 0);
  return ready == 0;
}

// Takes errno as an argument because the formatting below could change it. Callers pass 0 when no
// system call has just failed, for example on a client that had failed earlier; the text then
// comes from hiredis's errstr.
RedisClientError RedisClient::transport_error(int saved_errno) const {
  if (context_ == nullptr) return {RedisErrorKind::Client, "the connection is closed", {}};
  const std::string detail = context_->errstr;
  const std::string timed_out =
      fmt::format("{} did not answer within {} ms ({})", address_, reply_bound_.count(), bound_setting_);
  switch (context_->err) {
    case REDIS_ERR_IO:
      // On a blocking socket with a time-out, an expired bound shows up as EAGAIN, so the message
      // names the bound instead of the system's text for that code.
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return {RedisErrorKind::Io, "I/O error", timed_out};
      return {RedisErrorKind::Io, "I/O error", detail};
    case REDIS_ERR_EOF:
      return {RedisErrorKind::Io, "I/O error", detail};
    case REDIS_ERR_PROTOCOL:
      return {RedisErrorKind::Protocol, "protocol error", detail};
    case REDIS_ERR_OOM:
      return {RedisErrorKind::Io, "out of memory", detail};
#ifdef REDIS_ERR_TIMEOUT
    case REDIS_ERR_TIMEOUT:
      return {RedisErrorKind::Io, "I/O error", timed_out};
#endif
    default:
      return {RedisErrorKind::Io, "I/O error", detail};
  }
}

std::expected<std::vector<RedisReply>, RedisClientError> RedisClient::exchange(std::span<const RedisCommand> commands) {
  return exchange_all(commands);
}

std::expected<std::vector<RedisReply>, RedisClientError> RedisClient::exchange(const RedisPipeline& pipeline) {
  return exchange_all(pipeline);
}

// Sends everything first, then reads as many replies as commands were sent; a transaction of two
// commands expects four. If a read fails midway, the replies already read are dropped with the
// error.
template <class Commands>
std::expected<std::vector<RedisReply>, RedisClientError> RedisClient::exchange_all(const Commands& commands) {
  NetworkWait waiting;
  auto sent = send_all(commands);
  if (!sent) return std::unexpected(std::move(sent).error());
  count_exchange(commands);
  std::size_t expected = 0;
  for_each_sent(commands, [&](const RedisCommand&) { ++expected; });
  std::vector<RedisReply> replies;
  replies.reserve(expected);
  for (std::size_t i = 0; i < expected; ++i) {
    void* raw = nullptr;
    // hiredis's output buffer is empty, so this call only reads.
    if (redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) {
      return std::unexpected(transport_error(errno));
    }
    // Frees the hiredis reply on every path, including an exception thrown while it is being
    // converted.
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(static_cast<redisReply*>(raw), freeReplyObject);
    replies.push_back(convert_reply(*owned));
  }
  return replies;
}

namespace {

void append_resp_length(std::string& out, char kind, std::size_t n) {
  // The largest 64-bit length has 20 digits, so the conversion always fits and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

// One command in the protocol's request form: *<argc>, then $<length> and the bytes of each
// argument, every part ended by CRLF.
void append_resp_command(std::string& out, const std::vector<std::string>& args) {
  // GET k becomes *2, $3, GET, $1, k, each followed by CRLF. Lengths count bytes, so an argument
  // may itself contain CRLF.
  append_resp_length(out, '*', args.size());
  for (const std::string& a : args) {
    append_resp_length(out, '$', a.size());
    out += a;
    out += "\r\n";
  }
}

}  // namespace

// Leaves the replies unread, to be fetched with next_reply_within. An exchange() before they are
// drained would take them for its own.
std::expected<void, RedisClientError> RedisClient::send(std::span<const RedisCommand> commands) {
  NetworkWait waiting;
  return send_all(commands);
}

template <class Commands>
std::expected<void, RedisClientError> RedisClient::send_all(const Commands& commands) {
  if (failed()) return std::unexpected(transport_error(0));
  bool nameless = false;
  // The whole pipeline formatted in one buffer and handed over at once: hiredis would format and
  // append every command on its own, which costs more than the commands of a batch enqueue.
  std::size_t size = 0;
  for_each_sent(commands, [&](const RedisCommand& command) {
    // Noted here and refused before a byte is written, so the server never sees part of such a
    // batch.
    if (command.args.empty()) nameless = true;
    size += 16;
    // An estimate that only sizes the reservation, 16 bytes standing for the length line and line
    // ends. GET k reserves 16 + 19 + 17 = 52 bytes and uses 20; a low estimate would cost a
    // reallocation, nothing more.
    for (const auto& a : command.args) size += a.size() + 16;
  });
  if (nameless) {
    return std::unexpected(RedisClientError{RedisErrorKind::Client, "a command needs at least its name", {}});
  }
  std::string wire;
  wire.reserve(size);
  for_each_sent(commands, [&](const RedisCommand& command) { append_resp_command(wire, command.args); });
  // Written here rather than through hiredis's output buffer (which therefore stays empty):
  // MSG_NOSIGNAL turns a vanished server into EPIPE without the four signal-mask calls per exchange
  // that guarding hiredis's plain write() costs.
  std::size_t written = 0;
  // The kernel may take only part of the buffer, so the loop goes on from `written` until
  // everything is out.
  while (written < wire.size()) {
    const ssize_t n = ::send(context_->fd, wire.data() + written, wire.size() - written, MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    // A signal interrupted the call before any byte was taken, so the same range is tried again.
    if (errno == EINTR) continue;
    const int saved_errno = errno;
    // hiredis did not see this write, so its error state is set by hand. Without it failed() would
    // stay false and a later batch could follow a half-sent command.
    context_->err = REDIS_ERR_IO;
    std::snprintf(context_->errstr, sizeof context_->errstr, "%s", std::strerror(saved_errno));
    return std::unexpected(transport_error(saved_errno));
  }
  return {};
}

// Looks in the reader first, then waits for the socket, reads once and looks again. An error means
// the transport failed, an empty optional that no whole reply is there yet.
std::expected<std::optional<RedisReply>, RedisClientError> RedisClient::next_reply_within(
    std::chrono::milliseconds wait) {
  if (failed()) return std::unexpected(transport_error(0));
  const auto take_buffered = [&]() -> std::expected<std::optional<RedisReply>, RedisClientError> {
    void* raw = nullptr;
    // Parses only what is already buffered and makes no system call, hence the 0 for errno.
    if (redisGetReplyFromReader(context_.get(), &raw) != REDIS_OK) return std::unexpected(transport_error(0));
    // No whole reply yet. The bytes of a partial one stay in the reader and are completed by a
    // later call.
    if (raw == nullptr) return std::optional<RedisReply>();
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(static_cast<redisReply*>(raw), freeReplyObject);
    return std::optional<RedisReply>(convert_reply(*owned));
  };
  auto buffered = take_buffered();
  // One read can bring in several replies. Polling first could wait on a quiet socket while the
  // next reply already sits in the buffer.
  if (!buffered || *buffered) return buffered;
  NetworkWait waiting;
  pollfd fd{context_->fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&fd, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(RedisClientError{RedisErrorKind::Io, "I/O error", "poll failed"});
  if (ready == 0) return std::optional<RedisReply>();
  // poll reported the socket readable, so this single read finds data or the end of the stream and
  // does not wait.
  if (redisBufferRead(context_.get()) != REDIS_OK) return std::unexpected(transport_error(errno));
  return take_buffered();
}

// ---- RedisConnection ---------------------------------------------------------------------------

RedisConnection::RedisConnection(RedisClient client) : client_(std::move(client)), pid_(current_process_id()) {}

// `pid` is the process that took the connection from the pool; release_redis_connection compares
// it with the current one.
RedisConnection::RedisConnection(RedisClient client, std::shared_ptr<RedisPool> pool, std::int32_t pid)
    : client_(std::move(client)), pool_(std::move(pool)), pid_(pid) {}

RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : client_(std::move(other.client_)), pool_(std::move(other.pool_)), pid_(other.pid_), broken_(other.broken_) {
  // Moving from an optional leaves it engaged, so without this reset the old guard's destructor
  // would release an emptied client as well.
  other.client_.reset();
}

RedisConnection::~RedisConnection() {
  release_redis_connection(*this);
}

RedisClient& RedisConnection::client() {
  if (!client_) abort_released_guard();
  return *client_;
}

// Every exchange of the guard passes through here, so broken_ is kept in one place. Error replies
// arrive as values and do not set it; a failure does when its kind says so or when the client
// itself has failed.
template <class Commands>
std::expected<std::vector<RedisReply>, RedisClientError> RedisConnection::exchange(const Commands& commands) {
  RedisClient& c = client();
  auto replies = c.exchange(commands);
  if (!replies && (replies.error().breaks_connection() || c.failed())) broken_ = true;
  return replies;
}

std::expected<RedisReply, RedisClientError> RedisConnection::run_command(const RedisCommand& command) {
  auto replies = exchange(std::span<const RedisCommand>(&command, 1));
  if (!replies) return std::unexpected(std::move(replies).error());
  // A successful exchange of one command holds exactly one reply, so front() exists.
  RedisReply& reply = replies->front();
  if (reply.is_error()) return error_reply(reply);
  return std::move(reply);
}

std::expected<std::vector<RedisReply>, RedisClientError> RedisConnection::run_pipeline_replies(
    const RedisPipeline& pipeline) {
  // Nothing is sent, not even MULTI and EXEC. The client() call stays so that a released guard
  // aborts here as it does for a pipeline with commands.
  if (pipeline.empty()) {
    client();
    return std::vector<RedisReply>{};
  }
  auto replies = exchange(pipeline);
  if (!replies) return std::unexpected(std::move(replies).error());
  if (!pipeline.is_transaction()) return replies;

  // MULTI's answer, one QUEUED (or a refusal) per command, then EXEC's.
  for (std::size_t i = 0; i + 1 < replies->size(); ++i) {
    // With two commands there are four replies, and indexes 0 to 2 are checked here. Looking at
    // them before EXEC's reports the refused command itself instead of the general EXECABORT that
    // follows it.
    if ((*replies)[i].is_error()) return error_reply((*replies)[i]);
  }
  RedisReply& exec = replies->back();
  if (exec.is_error()) return error_reply(exec);
  // EXEC answers nil when a watched key changed. All replies have been read by then, so the
  // connection is not marked broken.
  if (exec.is_nil()) {
    return std::unexpected(RedisClientError{RedisErrorKind::Aborted, "transaction aborted: a watched key changed", {}});
  }
  if (exec.kind != RedisReplyKind::Array || exec.elements.size() != pipeline.size()) {
    broken_ = true;  // replies and commands no longer line up
    return std::unexpected(RedisClientError{RedisErrorKind::Protocol, "protocol error",
                                            "EXEC did not answer one reply per queued command"});
  }
  // Errors of commands that failed while EXEC ran are still in this list as values.
  return std::move(exec.elements);
}

// Looks for errors across all replies before dropping the ignored ones, so a failed reply-ignored
// command fails the call too. Commands around the failed one may still have been applied.
std::expected<std::vector<RedisReply>, RedisClientError> RedisConnection::run_pipeline(const RedisPipeline& pipeline) {
  auto replies = run_pipeline_replies(pipeline);
  if (!replies) return replies;
  for (const auto& reply : *replies) {
    if (reply.is_error()) return error_reply(reply);
  }
  std::vector<RedisReply> kept;
  kept.reserve(replies->size());
  const auto& entries = pipeline.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Replies and entries share an index for both kinds of pipeline, because the answers to MULTI
    // and EXEC were already stripped.
    if (!entries[i].reply_ignored) kept.push_back(std::move((*replies)[i]));
  }
  return kept;
}

std::expected<RedisReply, RedisClientError> RedisConnection::run_script(const RedisScript& script,
                                                                        std::vector<std::string> keys,
                                                                        std::vector<std::string> args) {
  RedisCommand evalsha{"EVALSHA", script.sha1()};
  // The key count tells the server where the keys end: two keys and one argument give EVALSHA, the
  // digest, 2, k1, k2, a1.
  evalsha.arg(static_cast<std::int64_t>(keys.size()));
  evalsha.args.reserve(evalsha.args.size() + keys.size() + args.size());
  std::move(keys.begin(), keys.end(), std::back_inserter(evalsha.args));
  std::move(args.begin(), args.end(), std::back_inserter(evalsha.args));
  auto reply = run_command(evalsha);
  // NOSCRIPT means the script did not run, so sending it again cannot apply its effects twice. Any
  // other outcome, success included, is returned as it is.
  if (reply || reply.error().kind != RedisErrorKind::ErrorReply || !reply.error().description.starts_with("NOSCRIPT")) {
    return reply;
  }
  auto loaded = run_command(RedisCommand{"SCRIPT", "LOAD", script.text()});
  if (!loaded) return loaded;
  // run_command only reads the command, so the keys and arguments moved into it are still there
  // for this second attempt.
  return run_command(evalsha);
}

void release_redis_connection(RedisConnection& guard) {
  if (!guard.client_) return;
  RedisClient client = std::move(*guard.client_);
  // Empties the guard before the connection is handed on, so a second release, such as the
  // destructor's after an explicit one, stops at the check above.
  guard.client_.reset();
  std::shared_ptr<RedisPool> pool = std::move(guard.pool_);
  guard.pool_.reset();
  // After fork() the child shares the socket with its parent. Putting it into the child's copy of
  // the pool would let two processes talk over one connection and read each other's replies.
  if (pool && guard.pid_ == current_process_id()) {
    return_redis_connection(*pool, std::move(client), guard.broken_);
  }
  // Otherwise `client` closes here: no pool, or a guard inherited across fork().
}

}  // namespace tarvok

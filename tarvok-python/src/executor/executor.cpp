/*
 * Backs the Python Executor class: the constructor checks its arguments, dials the scheduler,
 * shakes hands, and ties the resulting session to a pool with one child per slot. The session sits
 * in an optional guarded by a mutex, and an empty optional tells the other methods that shutdown
 * has already taken it. Stopping only signals the session state and the pool, while shutdown also
 * removes the session and tears it down. Dialling, waiting and teardown run with the interpreter
 * lock released so that other Python threads keep going.
 */
#include "executor/executor.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "link/attach_address.hpp"
#include "link/attach_handshake.hpp"
#include "prefork_pool/prefork_execution_pool.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// A path-like argument (str, bytes or anything os.fspath takes) as a file-system path.
PyResult<std::optional<std::filesystem::path>> path_from_py(PyObject* object) {
  // A missing argument and None both give an empty optional, which is success and not an error.
  if (object == nullptr || object == Py_None) return std::optional<std::filesystem::path>();
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) return std::unexpected(PyErr::fetch());
  PyRef encoded;
  PyObject* bytes = path.get();
  // PyOS_FSPath returns str or bytes; only str needs encoding. The encoded object is declared
  // outside this block because the data pointer read below points into its buffer.
  if (PyUnicode_Check(bytes)) {
    encoded = PyRef::steal(PyUnicode_EncodeFSDefault(bytes));
    if (!encoded) return std::unexpected(PyErr::fetch());
    bytes = encoded.get();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) != 0) return std::unexpected(PyErr::fetch());
  return std::optional<std::filesystem::path>(std::string(data, static_cast<std::size_t>(size)));
}

constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Parse, dial, check the token's transport and shake hands; the texts the constructor raises.
std::expected<AttachedLink, std::string> attach_to(const std::string& address, ExecutorConfig config,
                                                   const std::optional<AttachTlsOptions>& tls) {
  auto parsed = parse_attach_address(address);
  if (!parsed) return std::unexpected(parsed.error().message);
  const std::string shown = fmt_attach_peer(*parsed);
  auto transport = connect_attach_address(*parsed, kConnectTimeout, tls);
  // The check needs a live connection, so it follows the dial, but it must precede the handshake,
  // which receives the token. A failed check overwrites the transport and is reported through the
  // same error text as a failed dial.
  if (transport && config.token) {
    if (auto checked = check_attach_token_transport(*transport, *parsed); !checked) {
      transport = std::unexpected(checked.error());
    }
  }
  if (!transport) {
    return std::unexpected(fmt::format("could not reach the scheduler at {}: {}", shown, transport.error().message));
  }
  if (auto remote = plaintext_remote_peer(*transport)) {
    // Jobs are pickled calls, that is code: over plaintext TCP whoever answers at the address (or
    // sits on the path to it) runs code here.
    const auto* tcp = std::get_if<attach_address::Tcp>(&*parsed);
    // Logged before the handshake because config, whose executor_id is printed here, is moved into
    // it.
    logf(LogLevel::Warn, kPyExecutorTarget,
         "[tarvok] executor {} is attaching over plaintext TCP to {}, which is not this host: its jobs (pickled "
         "code) and results travel unauthenticated and in clear; plaintext tcp:// is for loopback only, dial "
         "tls://{} instead",
         config.executor_id, *remote, tcp != nullptr ? tcp->host_port : *remote);
  }
  auto link = handshake_with_scheduler(std::move(*transport), std::move(config));
  if (!link) {
    // A refusal gets its own text pointing at the token; other handshake failures show the address
    // and their own detail.
    if (std::holds_alternative<attach_error::Refused>(link.error().value)) {
      return std::unexpected(std::string("the scheduler refused the attach (check the attach token)"));
    }
    return std::unexpected(fmt::format("could not attach to {}: {}", shown, link.error().display()));
  }
  return std::move(*link);
}

// executor_new reads arguments by their index in this array, from address at 0 to tls_key at 8, so
// the order here and the indexes there must change together.
constexpr const char* new_params[] = {"address",     "app_path", "tasks",    "slots",  "token",
                                      "executor_id", "tls_ca",   "tls_cert", "tls_key"};
constexpr FunctionDescription new_desc{"__new__", "Executor", new_params, 4};

PyResult<PyExecutor> executor_new(const Args& a) {
  const auto address = TRY(a.get<std::string>(0));
  auto app_path = TRY(a.get<std::string>(1));
  auto tasks = TRY(a.get<std::vector<std::string>>(2));
  const auto slots = TRY(a.get<std::uint32_t>(3));
  auto token = TRY(a.get<std::optional<std::string>>(4));
  auto executor_id = TRY(a.get<std::optional<std::string>>(5));
  AttachTlsOptions tls;
  tls.tls_ca = TRY(a.annotate(path_from_py(a.raw(6)), 6));
  tls.tls_cert = TRY(a.annotate(path_from_py(a.raw(7)), 7));
  tls.tls_key = TRY(a.annotate(path_from_py(a.raw(8)), 8));
  // Both value checks come before the dial, so a bad call fails without opening a connection.
  if (slots == 0) return std::unexpected(value_error("slots must be at least 1"));
  if (tasks.empty()) {
    return std::unexpected(
        value_error("no tasks are registered on this app, so the executor would never be sent any work"));
  }

  ExecutorConfig config = ExecutorConfig::new_for("python", "2.1.0");
  if (executor_id) config.executor_id = std::move(*executor_id);
  config.token = std::move(token);
  config.tasks = std::move(tasks);
  config.slots = slots;
  config.capabilities = {"steps"};
  const std::optional<AttachTlsOptions> tls_options = tls.is_set() ? std::optional(tls) : std::nullopt;
  // Connecting alone may block for up to kConnectTimeout. attach_to reports failures as plain
  // strings because no Python exception can be created until the lock is held again.
  auto link = without_gil([&] { return attach_to(address, std::move(config), tls_options); });
  if (!link) return std::unexpected(runtime_error(std::move(link.error())));

  const bool steps = offers_steps(link->scheduler_capabilities);
  // Filled before the session's threads start, so every hand-back finds it.
  auto session_slot = std::make_shared<std::shared_ptr<ExecutorSessionState>>();
  PreforkConfig pool_config;
  pool_config.children = slots;
  pool_config.python = prefork_interpreter(TRY(interpreter_path()));
  pool_config.app_path = std::move(app_path);
  pool_config.relay_steps = steps;
  pool_config.hello_timeout = prefork_hello_timeout();
  // The pool is built before the session it hands jobs back to, so the callback captures a shared
  // slot that is filled during attach. While the slot is empty, a hand-back does nothing.
  pool_config.hand_back = [session_slot](const DispatchedJob& job, std::string_view reason) {
    if (*session_slot) (*session_slot)->hand_back_job(job, reason);
  };
  auto pool = std::make_shared<PreforkPool>(std::move(pool_config));

  PyExecutor out;
  // These are copied out now because the link is moved into the session below. The id comes from
  // link->config, since the local config was already moved away.
  out.scheduler_id = link->scheduler_id;
  out.executor_id = link->config.executor_id;
  out.peer = link->peer_label;
  out.guarded = std::make_unique<PyExecutor::Guarded>();
  // The callback connects the pool to the new session state, filling the hand-back slot first.
  out.guarded->session.emplace(ExecutorSession::attach(std::move(*link), pool, [&](const auto& state) {
    *session_slot = state;
    pool->install_attach_step_channel(state);
    pool->install_attach_side_channel(state);
    pool->set_lease_registry(state);
  }));
  // Keeping the state outside the optional lets shutdown still reach it after the session has been
  // moved out.
  out.state = out.guarded->session->state();
  out.runner = pool;
  if (!steps) {
    logf(LogLevel::Info, kPyExecutorTarget,
         "[tarvok] scheduler {} advertises no step store; durable steps on executor {} will be refused rather than "
         "run un-memoized",
         out.scheduler_id, out.executor_id);
  }
  return out;
}

PyResult<PyRef> executor_stop(const PyExecutor& e) {
  std::lock_guard lock(e.guarded->mu);
  // The session stays in place, so shutdown can still follow; after shutdown this call does
  // nothing.
  if (e.guarded->session) {
    e.state->stop();
    e.runner->request_stop();
  }
  return into_py(None{});
}

constexpr const char* wait_params[] = {"timeout_ms"};
constexpr FunctionDescription wait_desc{"wait", "Executor", wait_params, 1};

PyResult<PyRef> executor_wait(const PyExecutor& e, const Args& a) {
  const auto timeout_ms = TRY(a.get<std::uint64_t>(0));
  std::shared_ptr<ExecutorSessionState> state;
  {
    std::lock_guard lock(e.guarded->mu);
    // After shutdown has taken the session, a wait reports stopped at once.
    if (!e.guarded->session) return into_py(true);
    // The shared copy lets the wait run without the mutex, so another thread can call stop or
    // shutdown meanwhile.
    state = e.state;
  }
  // A bound the clock's nanoseconds cannot hold waits without a deadline.
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  std::optional<std::chrono::nanoseconds> timeout;
  // The limit is 9223372036854 ms; a request for 9223372036855 leaves timeout empty, while 0 stays
  // a real timeout of zero.
  if (timeout_ms <= max_ms) timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  const bool stopped = without_gil([&] { return state->wait(timeout); });
  return into_py(stopped);
}

PyResult<PyRef> executor_is_running(const PyExecutor& e) {
  std::lock_guard lock(e.guarded->mu);
  return into_py(e.guarded->session.has_value() && !e.state->stopped());
}

PyResult<PyRef> executor_shutdown(const PyExecutor& e) {
  std::optional<ExecutorSession> session;
  {
    std::lock_guard lock(e.guarded->mu);
    if (e.guarded->session) {
      session.emplace(std::move(*e.guarded->session));
      // Moving from an optional's value leaves the optional engaged, so without this reset later
      // calls would use a moved-from session.
      e.guarded->session.reset();
    }
  }
  // Of several calls, only the one that took the session tears it down; the others return None
  // immediately, even if that teardown is still running.
  if (!session) return into_py(None{});
  // The mutex is already free here, so is_running and wait can answer while the session drains and
  // joins.
  without_gil([&] {
    e.state->stop();
    e.runner->request_stop();
    std::move(*session).shutdown();
  });
  return into_py(None{});
}

// The three identity strings are set in the constructor and not changed by these methods, so their
// getters take no mutex.
PyResult<PyRef> executor_scheduler_id(const PyExecutor& e) {
  return into_py(e.scheduler_id);
}
PyResult<PyRef> executor_executor_id(const PyExecutor& e) {
  return into_py(e.executor_id);
}
PyResult<PyRef> executor_peer(const PyExecutor& e) {
  return into_py(e.peer);
}

const PyMethodDef executor_methods[] = {
    method_noargs<PyExecutor, &executor_is_running>("is_running",
                                                    "is_running($self)\n--\n\nTrue while attached and not stopped."),
    method<PyExecutor, wait_desc, &executor_wait>(
        "wait($self, timeout_ms)\n--\n\nWait up to `timeout_ms` for the session to stop; True once it has."),
    method_noargs<PyExecutor, &executor_stop>("stop", "stop($self)\n--\n\nTake no further jobs and drain."),
    method_noargs<PyExecutor, &executor_shutdown>(
        "shutdown", "shutdown($self)\n--\n\nStop, drain within the budget, disconnect and join."),
};
const PyGetSetDef executor_getsets[] = {
    getter<PyExecutor, &executor_scheduler_id>("scheduler_id",
                                               "Identity the scheduler announced when it accepted this attach."),
    getter<PyExecutor, &executor_executor_id>("executor_id", "Identity this executor attached under."),
    getter<PyExecutor, &executor_peer>("peer", "Peer label of the scheduler connection."),
};
MethodBlock executor_block{.ordinal = 1,
                           .methods = executor_methods,
                           .getsets = executor_getsets,
                           .constructor = constructor<PyExecutor, new_desc, &executor_new>()};
// Constructed during static initialisation, after executor_block because that is defined earlier
// in the same file.
const BlockRegistration executor_registration{PyClass<PyExecutor>::registry, executor_block};

}  // namespace

}  // namespace tarvok::py

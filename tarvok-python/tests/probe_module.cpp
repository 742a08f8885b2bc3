// `_tarvok_probe`: a test-only extension that drives the binding layer through callables and
// classes the real module does not have yet (every converter, a constructor, an exclusive borrow,
// a class holding Python references), plus hooks into the log bridge and the boundary.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "binding/log_bridge.hpp"
#include "binding/methods.hpp"
#include "native_pool/task_attempt.hpp"
#include "py_queue/reaper.hpp"
#include "py_queue/zerezur.hpp"
#include "py_worker/result_sender.hpp"
#include "py_worker_steps/step_sleep_outcome.hpp"
#include "util/log.hpp"

namespace tarvok::py {

// ---- classes ----

struct Counter {
  std::string name;
  // Held as 64 bits although add takes a 32-bit amount, so a single call moves it by at most about
  // 2.1 billion either way.
  std::int64_t count = 0;
};

template <>
struct ClassInfo<Counter> {
  static constexpr const char* name = "Counter";
  static constexpr const char* module = nullptr;
  // The interpreter reads the text before the "--" line as the signature: this one gives
  // __text_signature__ "(name, start=0)" and leaves "A named counter." as the docstring. The
  // signature must start with the class name for that split to happen.
  static constexpr const char* doc = "Counter(name, start=0)\n--\n\nA named counter.";
  static std::span<const PyGetSetDef> intrinsic() {
    // A function-local static, so the returned span still points at live entries after the call.
    // The interpreter's attribute descriptors keep pointers into this table, so it must last as
    // long as the type does.
    static const PyGetSetDef items[] = {
        field_rw<&Counter::count>("count", "The current count."),
        field<&Counter::name>("name", "The counter's name."),
    };
    return items;
  }
};

// Holds one Python object, so a reference cycle through it must be collectable.
struct Holder {
  // The one owned Python reference. A further PyRef member would have to be added to both traverse
  // and clear, or the collector could not see through it.
  PyRef held;
};

template <>
struct ClassInfo<Holder> {
  static constexpr const char* name = "Holder";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc = "Holder(held)\n--\n\nKeeps one object.";
  // The visitor's result is passed back as it is, because a non-zero value tells the collector to
  // stop the walk.
  static int traverse(const Holder& h, visitproc visit, void* arg) { return visit_ref(h.held, visit, arg); }
  // Dropping the reference breaks the cycle; from then on the holder is still a live object, but
  // with an empty reference.
  static void clear(Holder& h) { h.held.reset(); }
};

namespace {

// ---- converters: echo(value) returns what the declared type made of the value ----

constexpr const char* value_param[] = {"value"};

// The argument passes through T on its way back, so Python receives what T kept of it. A
// conversion failure leaves through TRY as the converter's own error, before into_py is reached.
template <class T>
PyResult<PyRef> echo(const Args& a) {
  T value = TRY(a.get<T>(0));
  return into_py(value);
}

// PROBE_ECHO(echo_i8, std::int8_t) defines echo_i8_desc and echo_i8_def(), with the doc text
// "echo_i8(value)" and the signature marker. TYPE must contain no comma outside parentheses, since
// the preprocessor would take it for a third argument. A new echo also needs its _def() call in
// functions(), or Python cannot reach it.
#define PROBE_ECHO(NAME, TYPE)                                               \
  constexpr FunctionDescription NAME##_desc{#NAME, nullptr, value_param, 1}; \
  PyMethodDef NAME##_def() {                                                 \
    return function<NAME##_desc, &echo<TYPE>>(#NAME "(value)\n--\n\n");      \
  }

PROBE_ECHO(echo_str, std::string)
PROBE_ECHO(echo_i64, std::int64_t)
PROBE_ECHO(echo_u64, std::uint64_t)
PROBE_ECHO(echo_i32, std::int32_t)
PROBE_ECHO(echo_u32, std::uint32_t)
PROBE_ECHO(echo_i16, std::int16_t)
PROBE_ECHO(echo_u16, std::uint16_t)
PROBE_ECHO(echo_i8, std::int8_t)
PROBE_ECHO(echo_u8, std::uint8_t)
PROBE_ECHO(echo_f64, double)
PROBE_ECHO(echo_bool, bool)
PROBE_ECHO(echo_bytes, Bytes)
PROBE_ECHO(echo_str_list, std::vector<std::string>)
PROBE_ECHO(echo_i32_dict, TextMap<std::int32_t>)
PROBE_ECHO(echo_opt_i32, std::optional<std::int32_t>)

// ---- binding: bind(a, b, c=None, d=7) ----

constexpr const char* bind_params[] = {"a", "b", "c", "d"};
// The last number is how many leading parameters are required: a and b here, which leaves c and d
// optional.
constexpr FunctionDescription bind_desc{"bind", nullptr, bind_params, 2};

// Shows positions and defaults together: bind(1, 2) gives (1, 2, None, 7), and bind(1, 2, "x", 9)
// gives (1, 2, "x", 9). The arguments are converted one statement at a time, so the leftmost bad
// one is the one reported.
PyResult<PyRef> bind(const Args& a) {
  auto first = TRY(a.get<std::int64_t>(0));
  auto second = TRY(a.get<std::int64_t>(1));
  auto third = TRY(a.get<std::optional<std::string>>(2));
  // The default lives here, not in the descriptor. The signature text in functions() repeats the 7
  // and must be changed with it.
  auto fourth = TRY(a.get_or<std::int64_t>(3, 7));
  return into_py(std::make_tuple(first, second, third, fourth));
}

// all_required(x, y): every parameter required
constexpr const char* xy_params[] = {"x", "y"};
// The required count equals the number of names, so there is no optional tail, unlike bind.
constexpr FunctionDescription all_required_desc{"all_required", nullptr, xy_params, 2};

PyResult<PyRef> all_required(const Args& a) {
  return into_py(std::make_tuple(TRY(a.get<std::int64_t>(0)), TRY(a.get<std::int64_t>(1))));
}

// ---- failures ----

PyResult<PyRef> panic_now(const Args& a) {
  std::string message = TRY(a.get<std::string>(0));
  // Nothing follows because panic does not return. exec_probe publishes panic_type() as
  // NativePanic, so a test can name that type.
  panic(message);
}
constexpr const char* message_param[] = {"message"};
constexpr FunctionDescription panic_desc{"panic", nullptr, message_param, 1};
constexpr FunctionDescription panic_without_gil_desc{"panic_without_gil", nullptr, message_param, 1};

PyResult<PyRef> panic_without_gil(const Args& a) {
  // The message is copied into a std::string while the interpreter lock is still held, because
  // reading a Python argument needs the lock and the lambda below runs without it.
  std::string message = TRY(a.get<std::string>(0));
  without_gil([&] { panic(message); });
  return into_py(None{});
}

// A library exception of the named kind, thrown from under a body as an allocation, a container
// or the thread library would throw it.
PyResult<PyRef> throw_library(const Args& a) {
  // The kinds below leave the body as C++ exceptions and not as a PyResult error, so handling them
  // falls to the layer that called the body. An unknown kind throws nothing and returns None.
  std::string kind = TRY(a.get<std::string>(0));
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "length_error") throw std::length_error("vector::reserve");
  if (kind == "system_error") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  // An int has no std::exception base, so a handler for std::exception does not match it; only
  // catch (...) or a handler for int does.
  if (kind == "not_an_exception") throw 7;
  return into_py(None{});
}
constexpr const char* library_kind_param[] = {"kind"};
constexpr FunctionDescription throw_library_desc{"throw_library", nullptr, library_kind_param, 1};

// Builds one fixed error for each known kind, so tests can compare exact texts. Any other text
// becomes JobNotFound with that text as the id: "job-9" gives JobNotFound{"job-9"}. A misspelt
// kind therefore also yields JobNotFound.
CoreError sample_error(const std::string& kind) {
  namespace ce = core_error;
  if (kind == "claim_lost") return ce::ClaimLost{"job-1"};
  if (kind == "divergence") return ce::StepDivergence{"job-1", 2, "a#0", "b#0"};
  if (kind == "limit") return ce::StepLimitExceeded{"s#0", "step bytes", 10, 5};
  if (kind == "config") return config_error("bad step name");
  if (kind == "unique") return storage_error("duplicate key", StorageErrorKind::UniqueViolation);
  if (kind == "connection") return storage_error("connection reset", StorageErrorKind::ConnectionLost);
  if (kind == "unavailable") return ce::StepUnavailable{"step store offline"};
  return ce::JobNotFound{kind};
}

constexpr const char* kind_param[] = {"kind"};
constexpr FunctionDescription engine_fail_desc{"engine_fail", nullptr, kind_param, 1};
constexpr FunctionDescription step_fail_desc{"step_fail", nullptr, kind_param, 1};

// Two different errors can come out of this body. The inner TRY reports an argument that is not a
// string; the outer one carries the sample error after from_engine has translated it. The result
// is built as an error each time, so from_engine's success path is not used here.
PyResult<PyRef> engine_fail(const Args& a) {
  Result<void> failed = std::unexpected(sample_error(TRY(a.get<std::string>(0))));
  TRY(from_engine(std::move(failed)));
  return into_py(None{});
}
// Takes the same kinds as engine_fail but sends them through from_step, with a result type that
// carries a value, so a test can compare how the two translate one error.
PyResult<PyRef> step_fail(const Args& a) {
  Result<std::string> failed = std::unexpected(sample_error(TRY(a.get<std::string>(0))));
  return into_py(TRY(from_step(std::move(failed))));
}
// Returns the error's text as a plain string instead of raising it, which gives tests the expected
// wording to hold against an exception's message.
PyResult<PyRef> display(const Args& a) {
  return into_py(sample_error(TRY(a.get<std::string>(0))).display());
}
constexpr FunctionDescription display_desc{"display", nullptr, kind_param, 1};

// ---- the lock and deferred references ----

// A gate another Python thread opens; waiting on it with the lock held would never end.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mutex. Nothing here sets it back to false, so once open_gate has run, every
// later wait in the same process returns at once.
bool g_gate_open = false;

// Returns True if the gate was opened and False if 30 seconds passed first. The mutex is released
// at the end of the lambda, before the interpreter lock is taken again, so this thread does not
// hold the mutex while waiting for the interpreter. That order matters because open_gate takes the
// two locks the other way round.
PyResult<PyRef> wait_gate_without_gil() {
  bool opened = without_gil([] {
    std::unique_lock lock(g_gate_mutex);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up. With a
    // predicate, wait_for returns the predicate's last value.
    return g_gate_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_gate_open; });
  });
  return into_py(opened);
}

PyResult<PyRef> open_gate() {
  std::lock_guard lock(g_gate_mutex);
  // Set under the mutex so that a waiter cannot test the flag, miss the notification and then go
  // to sleep.
  g_gate_open = true;
  g_gate_cv.notify_all();
  return into_py(None{});
}

// The new thread does not hold the interpreter lock, and the calling thread keeps it during the
// join. The release must therefore finish without waiting for the lock, or this call would never
// return.
PyResult<PyRef> drop_on_engine_thread(const Args& a) {
  PyRef object = TRY(a.get<PyRef>(0));
  // The reference is moved, not copied, so the closure is its only owner on this path and reset is
  // the real release. The lambda is mutable because reset changes the captured object.
  std::thread([held = std::move(object)]() mutable { held.reset(); }).join();
  return into_py(None{});
}
constexpr const char* object_param[] = {"obj"};
constexpr FunctionDescription drop_desc{"drop_on_engine_thread", nullptr, object_param, 1};

// The body does nothing, so any effect a test sees from calling it comes from the binding layer
// around the call.
PyResult<PyRef> noop() {
  return into_py(None{});
}

// ---- the log bridge ----

PyResult<PyRef> init_logging() {
  // A failure to install reaches Python as an exception, not as a return value.
  TRY(install_log_bridge());
  return into_py(None{});
}

PyResult<PyRef> flush_logs() {
  flush_log_bridge();
  return into_py(None{});
}

constexpr const char* log_params[] = {"level", "target", "message"};
constexpr FunctionDescription emit_log_desc{"emit_log", nullptr, log_params, 3};

PyResult<PyRef> emit_log(const Args& a) {
  auto level = TRY(a.get<std::int32_t>(0));
  auto target = TRY(a.get<std::string>(1));
  auto message = TRY(a.get<std::string>(2));
  // Python passes the enumerator's number, not a level name, and the cast turns it back into the
  // enum.
  log(static_cast<LogLevel>(level), target, message);
  return into_py(None{});
}

constexpr const char* enabled_params[] = {"level", "target"};
// Python sees the name log_enabled; the C++ body has a longer name that keeps it apart from the
// log_enabled function it calls.
constexpr FunctionDescription log_enabled_desc{"log_enabled", nullptr, enabled_params, 2};

// Whether the engine would build a record of this level and target now.
PyResult<PyRef> log_enabled_for(const Args& a) {
  auto level = TRY(a.get<std::int32_t>(0));
  auto target = TRY(a.get<std::string>(1));
  return into_py(log_enabled(static_cast<LogLevel>(level), target));
}

// Logs from an engine thread and joins it while this thread keeps the interpreter lock: a bridge
// that waited for the lock on the logging thread would never let the join finish.
constexpr const char* count_param[] = {"count"};
constexpr FunctionDescription log_from_engine_desc{"log_from_engine_thread", nullptr, count_param, 1};

// A count of 3 logs "engine record 0" to "engine record 2" in that order. Zero or a negative count
// logs nothing, though the thread is still started and joined.
PyResult<PyRef> log_from_engine_thread(const Args& a) {
  auto count = TRY(a.get<std::int32_t>(0));
  std::thread([count] {
    for (int i = 0; i < count; ++i) logf(LogLevel::Info, "tarvok_core::probe::engine", "engine record {}", i);
  }).join();
  return into_py(None{});
}

// ---- class bodies ----

constexpr const char* counter_new_params[] = {"name", "start"};
// Only name is required; start falls back to the 0 given in counter_new, which the class doc
// repeats.
constexpr FunctionDescription counter_new_desc{"__new__", "Counter", counter_new_params, 1};

PyResult<Counter> counter_new(const Args& a) {
  // Braces evaluate their items from left to right, so a bad name is reported before a bad start.
  // Counter("jobs") gives a count of 0.
  return Counter{TRY(a.get<std::string>(0)), TRY(a.get_or<std::int64_t>(1, 0))};
}

// The name goes in without quotes: a counter named jobs at 3 reads as Counter(jobs, 3).
PyResult<std::string> counter_repr(const Counter& c) {
  return "Counter(" + c.name + ", " + std::to_string(c.count) + ")";
}

constexpr const char* amount_param[] = {"amount"};
constexpr FunctionDescription counter_add_desc{"add", "Counter", amount_param, 1};

PyResult<PyRef> counter_add(Counter& c, const Args& a) {
  // A bad amount returns from inside TRY before the addition, so the count stays as it was. On
  // success the new total is returned: adding 5 to 2 gives 7.
  c.count += TRY(a.get<std::int32_t>(0));
  return into_py(c.count);
}

constexpr const char* callback_param[] = {"callback"};
constexpr FunctionDescription peek_with_desc{"peek_with", "Counter", callback_param, 1};
constexpr FunctionDescription mutate_with_desc{"mutate_with", "Counter", callback_param, 1};

// Calls back into Python while `self` is borrowed, to show what a re-entrant call meets.
PyResult<PyRef> call_back(PyObject* self, const Args& a) {
  // The call returns a new reference, which steal takes over without raising the count. A null
  // result means that an exception is pending, and this includes the TypeError for an argument
  // that is not callable.
  PyRef result = PyRef::steal(PyObject_CallOneArg(a.raw(0), self));
  if (!result) return std::unexpected(PyErr::fetch());
  return result;
}
// The unnamed const reference is the borrow that lasts for the whole callback; the body itself
// needs only the object.
PyResult<PyRef> counter_peek_with(PyObject* self, const Counter&, const Args& a) {
  return call_back(self, a);
}
// As peek_with, but registered through method_mut, so the borrow held during the callback is the
// exclusive one.
PyResult<PyRef> counter_mutate_with(PyObject* self, Counter&, const Args& a) {
  return call_back(self, a);
}

PyResult<PyRef> counter_get(const Counter& c) {
  return into_py(c.count);
}

// Blocks registered out of order: the method table follows the ordinals.
const PyMethodDef counter_block2_methods[] = {
    method_mut<Counter, mutate_with_desc, &counter_mutate_with>("mutate_with($self, callback)\n--\n\n"),
};
// This block sets no constructor or repr; both are supplied by block 1.
MethodBlock counter_block2{.ordinal = 2, .methods = counter_block2_methods};
// Within one source file, objects initialised at run time are initialised from top to bottom, so
// this registration runs before that of block 1. Moving it below would leave the ordering by
// ordinal untested.
const BlockRegistration counter_block2_registration{PyClass<Counter>::registry, counter_block2};

const PyMethodDef counter_block1_methods[] = {
    method_mut<Counter, counter_add_desc, &counter_add>("add($self, amount)\n--\n\nAdd to the count."),
    method_noargs<Counter, &counter_get>("get", "get($self)\n--\n\n"),
    method<Counter, peek_with_desc, &counter_peek_with>("peek_with($self, callback)\n--\n\n"),
};
// Designated initialisers must follow the order in which the members are declared, so a field
// added here has to go in its declared place.
MethodBlock counter_block1{.ordinal = 1,
                           .methods = counter_block1_methods,
                           .constructor = constructor<Counter, counter_new_desc, &counter_new>(),
                           .repr = repr<Counter, &counter_repr>()};
const BlockRegistration counter_block1_registration{PyClass<Counter>::registry, counter_block1};

constexpr const char* held_param[] = {"held"};
constexpr FunctionDescription holder_new_desc{"__new__", "Holder", held_param, 1};
// Reading the argument as PyRef applies no value conversion, and the reference is stored for the
// life of the holder, which is what makes a cycle possible.
PyResult<Holder> holder_new(const Args& a) {
  return Holder{TRY(a.get<PyRef>(0))};
}
PyResult<PyRef> holder_held(const Holder& h) {
  // The caller gets a reference of its own, and the holder keeps the one it has.
  return h.held.clone();
}
const PyGetSetDef holder_getsets[] = {getter<Holder, &holder_held>("held", "The held object.")};
MethodBlock holder_block{
    .ordinal = 1, .getsets = holder_getsets, .constructor = constructor<Holder, holder_new_desc, &holder_new>()};
const BlockRegistration holder_registration{PyClass<Holder>::registry, holder_block};

constexpr const char* outcome_params[] = {"elapsed", "step_key", "wake_at"};
constexpr FunctionDescription make_outcome_desc{"make_sleep_outcome", nullptr, outcome_params, 3};
// Lets a test build an outcome with chosen values without running a sleeping step. All three
// arguments are required and are checked from left to right.
PyResult<PyRef> make_sleep_outcome(const Args& a) {
  return PyClass<StepSleepOutcome>::create(
      StepSleepOutcome{TRY(a.get<bool>(0)), TRY(a.get<std::string>(1)), TRY(a.get<std::int64_t>(2))});
}

// ---- a PyResultSender over a result channel of its own, and that channel's receiving end ----

constexpr const char* capacity_params[] = {"capacity"};
constexpr FunctionDescription result_sender_desc{"result_sender", nullptr, capacity_params, 1};
PyResult<PyRef> result_sender(const Args& a) {
  // Each call makes a new channel, so two senders do not see each other's results. The channel is
  // held by shared pointer because task_attempt hands the same one to the attempts it creates.
  return create_result_sender(std::make_shared<ResultChannel>(TRY(a.get<std::size_t>(0))));
}

constexpr const char* sender_params[] = {"sender"};
constexpr FunctionDescription take_results_desc{"take_results", nullptr, sender_params, 1};
// The job ids of everything queued, in channel order.
PyResult<PyRef> take_results(const Args& a) {
  // A wrong argument type ends here with the downcast's error. The cell belongs to the argument
  // object, which the caller keeps alive during the call, so the pointer must not be kept beyond
  // it.
  auto* cell = TRY(PyClass<PyResultSender>::downcast(a.raw(0)));
  std::vector<std::string> ids;
  // The zero timeout means that an empty channel gives an empty list at once. This body keeps the
  // interpreter lock, so a wait here would also hold up the Python threads that might send
  // something.
  for (const JobResult& r : cell->value().channel->recv_batch(std::chrono::milliseconds(0))) {
    ids.push_back(result_job_id(r));
  }
  return into_py(ids);
}

constexpr FunctionDescription close_results_desc{"close_results", nullptr, sender_params, 1};
PyResult<PyRef> close_results(const Args& a) {
  auto* cell = TRY(PyClass<PyResultSender>::downcast(a.raw(0)));
  // Closes the channel itself, not just this sender's use of it, so attempts created from the same
  // sender meet the closed channel too.
  cell->value().channel->close();
  return into_py(None{});
}

constexpr const char* task_attempt_params[] = {"sender", "task_registry", "job_id", "task_name", "payload"};
constexpr FunctionDescription task_attempt_desc{"task_attempt", nullptr, task_attempt_params, 5};
// A coroutine job's TaskAttempt that reports into the sender's channel, as the native pool makes it.
PyResult<PyRef> task_attempt(const Args& a) {
  // The sender is checked first, so a wrong sender is reported before any job argument is read.
  auto* cell = TRY(PyClass<PyResultSender>::downcast(a.raw(0)));
  PyRef registry = TRY(a.get<PyRef>(1));
  // Only the id, task name and payload come from the caller; the other fields keep the defaults of
  // Job.
  Job job;
  job.id = TRY(a.get<std::string>(2));
  job.task_name = TRY(a.get<std::string>(3));
  job.payload = TRY(a.get<Bytes>(4));
  // An empty filter dictionary, so the attempt is set up with no filters. checked deals with a
  // null return from the allocation.
  PyRef filters = checked(PyDict_New());
  auto python = TRY(resolve_worker_python(std::move(registry), std::move(filters), PyRef::borrow(Py_None)));
  // The attempt gets the sender's own channel, so what it reports can be read with take_results on
  // that same sender.
  return create_task_attempt(std::move(python), DispatchedJob{std::move(job), 0}, cell->value().channel);
}

// ---- the run control the worker runtime reads (a ZeRezur of this module) ----

constexpr const char* queue_worker_params[] = {"queue", "worker_id"};
constexpr FunctionDescription drain_requested_desc{"drain_requested", nullptr, queue_worker_params, 2};
constexpr FunctionDescription mark_draining_desc{"mark_draining", nullptr, queue_worker_params, 2};

// The pointer is owned by the queue object's value. It is good only while the call's arguments
// keep that object alive, so callers use it at once and do not store it.
PyResult<RunControl*> run_control_of(const Args& a) {
  auto* cell = TRY(PyClass<ZeRezur>::downcast(a.raw(0)));
  return cell->value().run_control.get();
}
PyResult<PyRef> drain_requested(const Args& a) {
  RunControl* control = TRY(run_control_of(a));
  return into_py(control->is_drain_requested(TRY(a.get<std::string>(1))));
}
PyResult<PyRef> mark_draining(const Args& a) {
  // The queue is checked before the worker id is read, so a wrong queue object is the first error
  // reported.
  RunControl* control = TRY(run_control_of(a));
  return into_py(control->add_draining(TRY(a.get<std::string>(1))));
}

constexpr FunctionDescription reaper_election_desc{"reaper_election", nullptr, queue_worker_params, 2};
PyResult<PyRef> reaper_election(const Args& a) {
  auto* cell = TRY(PyClass<ZeRezur>::downcast(a.raw(0)));
  auto worker_id = TRY(a.get<std::string>(1));
  // Works directly on the queue's storage. The inner from_engine turns a storage failure into a
  // Python error, and only a successful outcome reaches into_py.
  return into_py(TRY(from_engine(win_reaper_election(cell->value().storage, worker_id))));
}

constexpr FunctionDescription reap_dead_workers_desc{"reap_dead_workers", nullptr, queue_worker_params, 2};
PyResult<PyRef> reap_dead_workers(const Args& a) {
  auto* cell = TRY(PyClass<ZeRezur>::downcast(a.raw(0)));
  auto worker_id = TRY(a.get<std::string>(1));
  // No election is run here: the pass is made for the given worker whether or not reaper_election
  // was called before.
  return into_py(TRY(from_engine(reap_dead_workers_as_leader(cell->value().storage, worker_id))));
}

constexpr const char* queue_optional_worker_params[] = {"queue", "worker_id"};
// The required count of 1 is what makes worker_id optional; the parameter names are the same as
// for the other queue functions.
constexpr FunctionDescription reap_subscriptions_desc{"reap_ephemeral_subscriptions", nullptr,
                                                      queue_optional_worker_params, 1};
PyResult<PyRef> reap_subscriptions(const Args& a) {
  auto* cell = TRY(PyClass<ZeRezur>::downcast(a.raw(0)));
  // Leaving worker_id out, or passing None, gives an empty optional, matching the worker_id=None
  // in the signature.
  auto worker_id = TRY(a.get<std::optional<std::string>>(1));
  return into_py(TRY(from_engine(reap_ephemeral_subscriptions_as_leader(cell->value().storage, worker_id))));
}

// ---- the module ----

std::vector<PyMethodDef>& functions() {
  // The interpreter's function objects keep pointers to these entries, so the table is static and
  // must not grow or shrink once exec_probe has handed out addresses: a reallocation would leave
  // them dangling. A body that is not listed here cannot be called from Python.
  static std::vector<PyMethodDef> defs = {
      echo_str_def(),
      echo_i64_def(),
      echo_u64_def(),
      echo_i32_def(),
      echo_u32_def(),
      echo_i16_def(),
      echo_u16_def(),
      echo_i8_def(),
      echo_u8_def(),
      echo_f64_def(),
      echo_bool_def(),
      echo_bytes_def(),
      echo_str_list_def(),
      echo_i32_dict_def(),
      echo_opt_i32_def(),
      function<bind_desc, &bind>("bind(a, b, c=None, d=7)\n--\n\n"),
      function<all_required_desc, &all_required>("all_required(x, y)\n--\n\n"),
      function<panic_desc, &panic_now>("panic(message)\n--\n\n"),
      function<panic_without_gil_desc, &panic_without_gil>("panic_without_gil(message)\n--\n\n"),
      function<throw_library_desc, &throw_library>("throw_library(kind)\n--\n\n"),
      function<engine_fail_desc, &engine_fail>("engine_fail(kind)\n--\n\n"),
      function<step_fail_desc, &step_fail>("step_fail(kind)\n--\n\n"),
      function<display_desc, &display>("display(kind)\n--\n\n"),
      function_noargs<&wait_gate_without_gil>("wait_gate_without_gil", "wait_gate_without_gil()\n--\n\n"),
      function_noargs<&open_gate>("open_gate", "open_gate()\n--\n\n"),
      function<drop_desc, &drop_on_engine_thread>("drop_on_engine_thread(obj)\n--\n\n"),
      function_noargs<&noop>("noop", "noop()\n--\n\n"),
      function_noargs<&init_logging>("init_logging", "init_logging()\n--\n\n"),
      function_noargs<&flush_logs>("flush_logs", "flush_logs()\n--\n\n"),
      function<emit_log_desc, &emit_log>("emit_log(level, target, message)\n--\n\n"),
      function<log_from_engine_desc, &log_from_engine_thread>("log_from_engine_thread(count)\n--\n\n"),
      function<log_enabled_desc, &log_enabled_for>("log_enabled(level, target)\n--\n\n"),
      function<make_outcome_desc, &make_sleep_outcome>("make_sleep_outcome(elapsed, step_key, wake_at)\n--\n\n"),
      function<result_sender_desc, &result_sender>("result_sender(capacity)\n--\n\n"),
      function<take_results_desc, &take_results>("take_results(sender)\n--\n\n"),
      function<close_results_desc, &close_results>("close_results(sender)\n--\n\n"),
      function<task_attempt_desc, &task_attempt>(
          "task_attempt(sender, task_registry, job_id, task_name, payload)\n--\n\n"),
      function<drain_requested_desc, &drain_requested>("drain_requested(queue, worker_id)\n--\n\n"),
      function<mark_draining_desc, &mark_draining>("mark_draining(queue, worker_id)\n--\n\n"),
      function<reaper_election_desc, &reaper_election>("reaper_election(queue, worker_id)\n--\n\n"),
      function<reap_dead_workers_desc, &reap_dead_workers>("reap_dead_workers(queue, worker_id)\n--\n\n"),
      function<reap_subscriptions_desc, &reap_subscriptions>(
          "reap_ephemeral_subscriptions(queue, worker_id=None)\n--\n\n"),
  };
  return defs;
}

// Stops at the first failure and returns that error, so the import fails instead of giving a
// module with some names absent. The three library classes are added here because tests create or
// pass their instances through this module.
PyResult<void> exec_probe(PyObject* module) {
  for (PyMethodDef& def : functions()) TRY(add_function(module, &def));
  TRY(PyClass<Counter>::add_to(module));
  TRY(PyClass<Holder>::add_to(module));
  TRY(PyClass<StepSleepOutcome>::add_to(module));
  TRY(PyClass<PyResultSender>::add_to(module));
  TRY(PyClass<ZeRezur>::add_to(module));
  // PyModule_AddObjectRef takes a reference of its own and does not consume the one passed in, so
  // nothing has to be given back on failure.
  if (PyModule_AddObjectRef(module, "NativePanic", panic_type()) != 0) return std::unexpected(PyErr::fetch());
  return {};
}

int probe_exec(PyObject* module) {
  // The interpreter expects an int from an exec slot, 0 for success and -1 with an exception set,
  // and it cannot receive a C++ exception. boundary_status makes that change from PyResult.
  return boundary_status([&] { return exec_probe(module); });
}

// The zero entry ends the list; the interpreter reads slots until it meets one.
PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
    {0, nullptr},
};

// The size of 0 declares no per-module state, and multi-phase initialisation does not accept a
// negative size. The method table is null because exec_probe adds the functions itself.
PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_tarvok_probe", "", 0, nullptr, probe_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tarvok::py

// Returns the definition and not a finished module: the interpreter creates the module from it and
// then runs the exec slot. The part after PyInit_ must equal the module's import name.
PyMODINIT_FUNC PyInit__tarvok_probe() {
  return PyModuleDef_Init(&tarvok::py::probe_module);
}

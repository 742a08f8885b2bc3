#include "binding/log_bridge.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/boundary.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

namespace {

constexpr std::size_t queue_capacity = 65536;
constexpr const char* bridge_target = "_tarvok::logging";
constexpr std::chrono::milliseconds kLogGatherWindow{2};
constexpr std::size_t kLogGatherMost = 1024;
// How long a "not enabled" answer from Python is trusted when no level change was seen; bounds
// the delay for changes that clear no logging cache (a logger's `disabled` flag set directly).
constexpr std::chrono::seconds kRefusalLifetime{1};

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 40;
    case LogLevel::Warn:
      return 30;
    case LogLevel::Info:
      return 20;
    case LogLevel::Debug:
      return 10;
    case LogLevel::Trace:
      return 5;
  }
  return 10;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

struct Record {
  LogLevel level;
  std::string target;
  std::string message;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Python's last "not enabled" answer for one target and level: valid while no level change was
// seen since it was asked (`generation`) and until `until`.
struct Refusal {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point until{};
};

// One answer taken under the interpreter lock, stored once the bridge's mutex is taken again.
struct Answer {
  std::string target;
  LogLevel level;
  std::uint64_t generation;
  bool enabled;
};

class PythonLogBridge final : public LogSink {
 public:
  // The caller holds the interpreter lock.
  explicit PythonLogBridge(PyRef logging)
      : logging_(std::move(logging)),
        is_enabled_for_(PyRef::steal(PyUnicode_InternFromString("isEnabledFor"))),
        make_record_(PyRef::steal(PyUnicode_InternFromString("makeRecord"))),
        handle_(PyRef::steal(PyUnicode_InternFromString("handle"))),
        no_args_(PyRef::steal(PyTuple_New(0))) {}

  // False when the names the bridge calls could not be made; the bridge is then not installed.
  bool ready() const { return is_enabled_for_ && make_record_ && handle_ && no_args_; }

  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the interpreter is going away
    if (refused(level, target)) return;
    if (queue_.size() >= queue_capacity) {
      ++dropped_;  // Python is not keeping up; never block an engine thread on it
      return;
    }
    queue_.push_back(Record{level, std::string(target), std::string(message)});
    ++queued_;
    // The forwarder waits for a first record, then gathers until the window ends or this many wait.
    if (queue_.size() == 1 || queue_.size() == kLogGatherMost) wake_.notify_one();
  }

  // Records Python did not want under this target and level the last time it was asked are not
  // built: the engine logs a few lines per job, mostly at Info, which nobody listens to by default.
  bool accepts(LogLevel level, std::string_view target) override {
    std::lock_guard lock(mutex_);
    return !refused(level, target);
  }

  // From now on a change of Python's logging levels is reported through levels_changed(), so
  // Python's answers may be kept until then.
  void track_levels() { tracking_levels_.store(true, std::memory_order_release); }
  // Called under the interpreter lock after Python's logging dropped its own level cache.
  void levels_changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // Returns once the thread runs under its name, so no observer sees it unnamed.
  void start() {
    thread_ = NamedThread("tarvok-logging", [this] { run(); });
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_; });
  }

  // Forwards what is queued, then stops the thread. The caller must not hold the interpreter lock.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Around os.fork(): the mutex is held across the fork so that no other thread owns it then. In the
  // child only the forking thread exists; the forwarder's thread and the waits on the condition
  // variables stayed behind, so they are made anew (the old objects are abandoned, not destroyed:
  // destroying them would wait on threads that are not there) and records queued for the parent
  // are left to it.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    std::construct_at(&wake_);
    std::construct_at(&done_);
    queue_.clear();
    dropped_ = 0;
    forwarded_ = queued_;
    bool running = !stopping_ && !stopped_;
    running_ = false;
    mutex_.unlock();
    std::construct_at(&thread_);
    if (running) start();
  }

  // The caller must not hold the interpreter lock.
  void flush() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = queued_;
    done_.wait(lock, [&] { return forwarded_ >= target || stopped_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    running_ = true;
    done_.notify_all();
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() && stopping_) break;
      // Gather what follows for a moment: the engine logs a few lines per job, and taking the
      // interpreter lock once per line would take it from the task threads thousands of times a second.
      wake_.wait_for(lock, kLogGatherWindow, [&] { return stopping_ || queue_.size() >= kLogGatherMost; });
      std::deque<Record> batch;
      batch.swap(queue_);
      std::size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      std::vector<Answer> answers;
      {
        GilHeld gil;
        if (dropped > 0) {
          forward(Record{LogLevel::Warn, bridge_target,
                         fmt::format("[tarvok] log bridge dropped {} records: Python was not keeping up", dropped)},
                  answers);
        }
        for (const Record& record : batch) forward(record, answers);
      }
      lock.lock();
      remember(answers);
      forwarded_ += batch.size();
      done_.notify_all();
    }
    stopped_ = true;
    done_.notify_all();
  }

  struct Target {
    PyRef logger;
    PyRef name;      // the logger's name
    PyRef pathname;  // the engine target, which records carry as their pathname
  };

  // Looks a target's logger up once. Its level is not cached here: `isEnabledFor` has logging's own
  // cache, which setLevel and logging.disable clear, so a level set after the target's first record
  // takes effect (refusals_ keeps Python's answers only until that cache is cleared).
  Target* target_for(const std::string& target) {
    auto found = targets_.find(target);
    if (found != targets_.end()) return &found->second;
    const std::string name = logger_name(target);
    Target entry;
    entry.name = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    entry.pathname = PyRef::steal(PyUnicode_FromStringAndSize(target.data(), static_cast<Py_ssize_t>(target.size())));
    if (!entry.name || !entry.pathname) return nullptr;
    entry.logger = PyRef::steal(PyObject_CallMethod(logging_.get(), "getLogger", "O", entry.name.get()));
    if (!entry.logger) return nullptr;
    return &targets_.emplace(target, std::move(entry)).first->second;
  }

  // Errors count as disabled (and are cleared).
  bool enabled_for(const Target& target, PyObject* level) const {
    PyRef enabled = PyRef::steal(PyObject_CallMethodOneArg(target.logger.get(), is_enabled_for_.get(), level));
    int truth = enabled ? PyObject_IsTrue(enabled.get()) : -1;
    if (truth < 0) PyErr_Clear();
    return truth == 1;
  }

  // The caller holds mutex_.
  bool refused(LogLevel level, std::string_view target) const {
    if (!tracking_levels_.load(std::memory_order_acquire)) return false;
    auto found = refusals_.find(target);
    if (found == refusals_.end()) return false;
    const Refusal& refusal = found->second[static_cast<std::size_t>(level)];
    return refusal.generation == generation_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < refusal.until;
  }

  // The caller holds mutex_.
  void remember(const std::vector<Answer>& answers) {
    if (!tracking_levels_.load(std::memory_order_acquire)) return;
    const auto until = std::chrono::steady_clock::now() + kRefusalLifetime;
    for (const Answer& answer : answers) {
      auto found = refusals_.find(answer.target);
      if (found == refusals_.end()) {
        if (answer.enabled) continue;
        found = refusals_.emplace(answer.target, Refusals{}).first;
      }
      found->second[static_cast<std::size_t>(answer.level)] =
          answer.enabled ? Refusal{} : Refusal{answer.generation, until};
    }
  }

  // The caller holds the interpreter lock. Notes in `answers` what Python said about the record's
  // target and level, once per pair and batch.
  void forward(const Record& record, std::vector<Answer>& answers) {
    Target* target = target_for(record.target);
    if (target == nullptr) {
      PyErr_Clear();
      return;
    }
    PyRef level = PyRef::steal(PyLong_FromLong(python_level(record.level)));
    if (!level) {
      PyErr_Clear();
      return;
    }
    // Read before asking: a change reported while Python answers makes the answer stale.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    const bool enabled = enabled_for(*target, level.get());
    bool noted = false;
    for (const Answer& answer : answers)
      noted = noted || (answer.level == record.level && answer.target == record.target);
    if (!noted) answers.push_back(Answer{record.target, record.level, generation, enabled});
    if (!enabled) return;
    PyRef message = PyRef::steal(
        PyUnicode_FromStringAndSize(record.message.data(), static_cast<Py_ssize_t>(record.message.size())));
    PyRef line = PyRef::steal(PyLong_FromLong(0));
    PyRef made;
    if (message && line) {
      // logger.makeRecord(name, level, pathname, lineno, msg, args, exc_info)
      std::array<PyObject*, 8> with_self{
          target->logger.get(), target->name.get(), level.get(),    target->pathname.get(),
          line.get(),           message.get(),      no_args_.get(), Py_None};
      made = PyRef::steal(PyObject_VectorcallMethod(make_record_.get(), with_self.data(), with_self.size(), nullptr));
    }
    PyRef handled =
        made ? PyRef::steal(PyObject_CallMethodOneArg(target->logger.get(), handle_.get(), made.get())) : PyRef();
    if (!handled) PyErr_Clear();  // a failing handler must not stop the bridge
  }

  PyRef logging_;
  PyRef is_enabled_for_;
  PyRef make_record_;
  PyRef handle_;
  PyRef no_args_;
  std::unordered_map<std::string, Target> targets_;  // forwarding thread only, with the lock held

  using Refusals = std::array<Refusal, static_cast<std::size_t>(LogLevel::Trace) + 1>;
  std::unordered_map<std::string, Refusals, TextHash, std::equal_to<>> refusals_;  // under mutex_
  std::atomic<bool> tracking_levels_{false};
  std::atomic<std::uint64_t> generation_{1};  // Refusal{} (generation 0) never matches

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Record> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t forwarded_ = 0;
  std::size_t dropped_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  NamedThread thread_;
};

PythonLogBridge* g_bridge = nullptr;  // set once, under the interpreter lock; never freed

PyObject* stop_at_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  // Records still queued reach Python before it finalises; later ones are dropped.
  return boundary_object([]() -> PyResult<PyRef> {
    without_gil([] { g_bridge->stop(); });
    return PyRef::borrow(Py_None);
  });
}

template <void (PythonLogBridge::*Step)()>
PyObject* fork_step(PyObject* /*module*/, PyObject* /*unused*/) {
  return boundary_object([]() -> PyResult<PyRef> {
    (g_bridge->*Step)();
    return PyRef::borrow(Py_None);
  });
}

// Stands in for the logging manager's `_clear_cache` (bound to the original, its self): Python's
// logging calls it on every setLevel and logging.disable, which is when the bridge's answers lapse.
PyObject* clear_cache_and_report(PyObject* original, PyObject* /*unused*/) {
  PyObject* cleared = PyObject_CallNoArgs(original);
  g_bridge->levels_changed();  // after the clear: an answer taken before it is then stale
  return cleared;
}

PyMethodDef clear_cache_def{"_clear_cache", clear_cache_and_report, METH_NOARGS, nullptr};

// Has Python's logging report its level changes to the bridge. Without the manager's level cache
// (another logging implementation) the bridge asks Python about every record, as before.
void watch_level_changes(PyObject* logging) {
  PyRef logger_class = PyRef::steal(PyObject_GetAttrString(logging, "Logger"));
  PyRef manager = logger_class ? PyRef::steal(PyObject_GetAttrString(logger_class.get(), "manager")) : PyRef();
  PyRef original = manager ? PyRef::steal(PyObject_GetAttrString(manager.get(), "_clear_cache")) : PyRef();
  PyRef wrapper = original ? PyRef::steal(PyCFunction_New(&clear_cache_def, original.get())) : PyRef();
  if (!wrapper || PyObject_SetAttrString(manager.get(), "_clear_cache", wrapper.get()) < 0) {
    PyErr_Clear();
    return;
  }
  g_bridge->track_levels();
}

PyMethodDef stop_at_exit_def{"_stop_log_bridge", stop_at_exit, METH_NOARGS, nullptr};
PyMethodDef before_fork_def{"_log_bridge_before_fork", fork_step<&PythonLogBridge::before_fork>, METH_NOARGS, nullptr};
PyMethodDef after_fork_in_parent_def{"_log_bridge_after_fork_in_parent",
                                     fork_step<&PythonLogBridge::after_fork_in_parent>, METH_NOARGS, nullptr};
PyMethodDef after_fork_in_child_def{"_log_bridge_after_fork_in_child", fork_step<&PythonLogBridge::after_fork_in_child>,
                                    METH_NOARGS, nullptr};

PyResult<PyRef> callable(PyMethodDef* def) {
  PyRef function = PyRef::steal(PyCFunction_New(def, nullptr));
  if (!function) return std::unexpected(PyErr::fetch());
  return function;
}

// Stops the bridge before the interpreter finalises, and keeps it working across os.fork().
PyResult<void> hook_interpreter() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return std::unexpected(PyErr::fetch());
  PyRef stop = TRY(callable(&stop_at_exit_def));
  if (!PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()))) {
    return std::unexpected(PyErr::fetch());
  }
  PyRef os = PyRef::steal(PyImport_ImportModule("os"));
  PyRef register_at_fork = os ? PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : PyRef();
  if (!register_at_fork) return std::unexpected(PyErr::fetch());
  PyRef before = TRY(callable(&before_fork_def));
  PyRef parent = TRY(callable(&after_fork_in_parent_def));
  PyRef child = TRY(callable(&after_fork_in_child_def));
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:O,s:O}", "before", before.get(), "after_in_parent", parent.get(),
                                            "after_in_child", child.get()));
  if (!args || !kwargs || !PyRef::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()))) {
    return std::unexpected(PyErr::fetch());
  }
  return {};
}

}  // namespace

PyResult<void> install_log_bridge() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr cause = PyErr::fetch();
    PyRef text = PyRef::steal(PyObject_Str(cause.value()));
    const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (detail == nullptr) PyErr_Clear();
    panic(fmt::format("Failed to initialize python logging: {}", detail != nullptr ? detail : "import failed"));
  }
  PyRef logging_module = PyRef::borrow(logging.get());
  auto bridge = std::make_unique<PythonLogBridge>(std::move(logging));
  if (!bridge->ready()) return std::unexpected(PyErr::fetch());
  PythonLogBridge* raw = bridge.get();
  // Debug is the highest level forwarded: trace records never reach Python.
  if (!install_log_sink(std::move(bridge), LogLevel::Debug)) return {};  // the first bridge stays
  g_bridge = raw;
  watch_level_changes(logging_module.get());
  raw->start();
  return hook_interpreter();
}

void flush_log_bridge() {
  if (g_bridge == nullptr) return;
  GilReleased released;
  g_bridge->flush();
}

}  // namespace tarvok::py

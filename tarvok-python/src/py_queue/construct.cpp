// Construction of a ZeRezur (argument checks in their fixed order, storage opening, the contract
// check), its __repr__, migrate and is_migrated.
#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "events/config.hpp"
#include "py_queue/names.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "py_queue/zerezur.hpp"
#include "storage/contract.hpp"
#include "util/url_redact.hpp"

namespace tarvok::py {

namespace {

constexpr const char* queue_new_params[] = {
    "db_path",
    "workers",
    "default_retry",
    "default_timeout",
    "default_priority",
    "result_ttl",
    "backend",
    "db_url",
    "schema",
    "pool_size",
    "scheduler_poll_interval_ms",
    "scheduler_reap_interval",
    "scheduler_cleanup_interval",
    "scheduler_batch_size",
    "namespace",
    "push_dispatch",
    "dlq_auto_retry_delay",
    "dlq_auto_retry_max",
    "retention",
    "auto_migrate",
    "event_sinks",
    "event_sinks_drain",
};
constexpr FunctionDescription queue_new_desc{"__new__", "ZeRezur", queue_new_params, 0};

// The arguments after conversion, in positional order.
struct NewArguments {
  std::string db_path;
  std::uint64_t workers = 0;
  std::int32_t default_retry = 3;
  std::int64_t default_timeout = 300;
  std::int32_t default_priority = 0;
  std::optional<std::int64_t> result_ttl;
  std::string backend;
  std::optional<std::string> db_url;
  std::string schema;
  std::optional<std::uint32_t> pool_size;
  std::uint64_t scheduler_poll_interval_ms = 50;
  std::uint32_t scheduler_reap_interval = 100;
  std::uint32_t scheduler_cleanup_interval = 1200;
  std::optional<std::uint64_t> scheduler_batch_size;
  std::optional<std::string> namespace_;
  std::optional<bool> push_dispatch;
  std::optional<std::int64_t> dlq_auto_retry_delay;
  std::int32_t dlq_auto_retry_max = 1;
  std::optional<TextMap<std::int64_t>> retention;
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  double event_sinks_drain = 5.0;
};

// The most worker slots a queue hands its workers: each one is a thread of the plain pool and two
// places in the job channel, so a count beyond this is a mistake, not a machine.
constexpr std::uint64_t kMaxWorkers = 1024;
// The longest poll interval a worker waits between polls; longer ones would overflow the clock
// arithmetic of the run loop, and a queue polled less than daily is not being polled.
constexpr std::uint64_t kMaxPollIntervalMs = 24 * 60 * 60 * 1000;

std::string workers_range_text(std::string_view got) {
  return fmt::format("workers must be from 0 to {} (0 means one per available processor), got {}", kMaxWorkers, got);
}
std::string poll_interval_range_text(std::string_view got) {
  return fmt::format("scheduler_poll_interval_ms must be from 0 to {} (one day), got {}", kMaxPollIntervalMs, got);
}

template <class T>
struct NumberOf {
  using type = T;
};
template <class T>
struct NumberOf<std::optional<T>> {
  using type = T;
};

// A number argument its declared width cannot hold is refused as out of range, naming the argument,
// with the text of the range check after the conversion where there is one: a negative count is
// the same mistake whether its width is signed or not. A value that is no integer keeps the
// conversion's TypeError.
template <class T>
PyResult<T> number_argument(const Args& a, std::size_t i, PyResult<T> converted) {
  using Number = typename NumberOf<T>::type;
  if (converted || !converted.error().matches(PyExc_OverflowError)) return converted;
  PyRef index = PyRef::steal(PyNumber_Index(a.raw(i)));
  PyRef shown = index ? PyRef::steal(PyObject_Str(index.get())) : PyRef();
  const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  if (utf8 == nullptr) return std::unexpected(PyErr::fetch());
  const std::string_view got(utf8);
  const std::string_view name = queue_new_params[i];
  if (name == "workers") return std::unexpected(value_error(workers_range_text(got)));
  if (name == "scheduler_poll_interval_ms") return std::unexpected(value_error(poll_interval_range_text(got)));
  if (got.starts_with('-')) {
    if (name != "default_priority") return std::unexpected(value_error(fmt::format("{} must be non-negative", name)));
    return std::unexpected(
        value_error(fmt::format("{} must be at least {}, got {}", name, std::numeric_limits<Number>::min(), got)));
  }
  // Seconds the queue turns into milliseconds: the texts of the overflow checks after conversion.
  if (name == "default_timeout" || name == "result_ttl" || name == "dlq_auto_retry_delay") {
    return std::unexpected(value_error(fmt::format("{} too large, would overflow", name)));
  }
  return std::unexpected(
      value_error(fmt::format("{} must be at most {}, got {}", name, std::numeric_limits<Number>::max(), got)));
}

template <class T>
PyResult<T> number_or(const Args& a, std::size_t i, T fallback) {
  return number_argument<T>(a, i, a.get_or<T>(i, fallback));
}
template <class T>
PyResult<std::optional<T>> optional_number(const Args& a, std::size_t i) {
  return number_argument<std::optional<T>>(a, i, a.get<std::optional<T>>(i));
}

PyResult<NewArguments> convert_arguments(const Args& a) {
  NewArguments n;
  n.db_path = TRY(a.get_or<std::string>(0, ".tarvok/tarvok.db"));
  n.workers = TRY(number_or<std::uint64_t>(a, 1, 0));
  n.default_retry = TRY(number_or<std::int32_t>(a, 2, 3));
  n.default_timeout = TRY(number_or<std::int64_t>(a, 3, 300));
  n.default_priority = TRY(number_or<std::int32_t>(a, 4, 0));
  n.result_ttl = TRY(optional_number<std::int64_t>(a, 5));
  n.backend = TRY(a.get_or<std::string>(6, "sqlite"));
  n.db_url = TRY(a.get<std::optional<std::string>>(7));
  n.schema = TRY(a.get_or<std::string>(8, "tarvok"));
  n.pool_size = TRY(optional_number<std::uint32_t>(a, 9));
  n.scheduler_poll_interval_ms = TRY(number_or<std::uint64_t>(a, 10, 50));
  n.scheduler_reap_interval = TRY(number_or<std::uint32_t>(a, 11, 100));
  n.scheduler_cleanup_interval = TRY(number_or<std::uint32_t>(a, 12, 1200));
  n.scheduler_batch_size = TRY(optional_number<std::uint64_t>(a, 13));
  n.namespace_ = TRY(a.get<std::optional<std::string>>(14));
  n.push_dispatch = TRY(a.get<std::optional<bool>>(15));
  n.dlq_auto_retry_delay = TRY(optional_number<std::int64_t>(a, 16));
  n.dlq_auto_retry_max = TRY(number_or<std::int32_t>(a, 17, 1));
  n.retention = TRY(a.get<std::optional<TextMap<std::int64_t>>>(18));
  n.auto_migrate = TRY(a.get_or<bool>(19, true));
  n.event_sinks = TRY(a.get<std::optional<std::string>>(20));
  n.event_sinks_drain = TRY(a.get_or<double>(21, 5.0));
  return n;
}

// The shortest text that reads back as `value`, in plain decimal notation (never an exponent).
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

PyResult<SecondsNanos> drain_budget(double seconds) {
  constexpr double two_to_64 = 18446744073709551616.0;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= two_to_64) {
    return std::unexpected(value_error(fmt::format(
        "event_sinks_drain must be a finite, non-negative number of seconds, got {}", plain_decimal(seconds))));
  }
  double whole = std::floor(seconds);
  SecondsNanos out{static_cast<std::uint64_t>(whole), 0};
  double nanos = std::round((seconds - whole) * 1e9);
  if (nanos >= 1e9) {
    out.seconds += 1;
  } else {
    out.nanos = static_cast<std::uint32_t>(nanos);
  }
  return out;
}

std::optional<std::int64_t> times_1000(std::int64_t value) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) return std::nullopt;
  return out;
}

// SQLite gives every connection its own private database for these names, so a pool of them
// cannot hold one queue: a job enqueued on one connection would be missing on the next.
bool names_private_database(std::string_view path) {
  if (path.empty() || path == ":memory:") return true;
  if (!path.starts_with("file:")) return false;
  std::string_view rest = path.substr(5);
  const std::size_t query_at = rest.find('?');
  std::string_view file = rest.substr(0, query_at);
  std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
  if (const std::size_t fragment = query.find('#'); fragment != std::string_view::npos)
    query = query.substr(0, fragment);
  if (const std::size_t fragment = file.find('#'); fragment != std::string_view::npos) file = file.substr(0, fragment);
  // Both the path and the parameters are percent-decoded by SQLite, so they are compared decoded.
  auto decoded = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      unsigned value = 0;
      if (text[i] == '%' && i + 2 < text.size() &&
          std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  if (file.starts_with("//")) {  // an authority, then the path
    const std::size_t slash = file.find('/', 2);
    file = slash == std::string_view::npos ? std::string_view() : file.substr(slash);
  }
  if (const std::string name = decoded(file); name.empty() || name == ":memory:") return true;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = decoded(pair.substr(0, eq));
    const std::string value = decoded(pair.substr(eq + 1));
    if ((key == "mode" && value == "memory") || (key == "vfs" && value == "memdb")) return true;
  }
  return false;
}

PyResult<void> check_database_path(const std::string& path) {
  // SQLite reads the name up to its first NUL: the rest would be dropped without a word.
  TRY(refuse_nul(path, "db_path"));
  if (names_private_database(path)) {
    return std::unexpected(value_error(
        fmt::format("db_path '{}' names a database private to each connection (in memory or temporary); a queue "
                    "needs a database file that all its connections share",
                    path)));
  }
  return {};
}

// An engine failure of the opening, with any database URL in its text shown without credentials.
PyErr open_failure(const CoreError& error, const std::optional<std::string>& db_url) {
  std::string message = error.display();
  if (db_url) message = scrub_url(std::move(message), *db_url);
  return runtime_error(std::move(message));
}

// "tarvok:", or TARVOK_REDIS_KEY_PREFIX when it is set, so that tests and tenants can share a server
// in keyspaces of their own.
PyResult<std::string> redis_key_prefix() {
  const char* chosen = std::getenv("TARVOK_REDIS_KEY_PREFIX");
  if (chosen == nullptr) return std::string("tarvok:");
  const std::string prefix(chosen);
  if (!prefix.ends_with(':')) {
    return std::unexpected(value_error(fmt::format("TARVOK_REDIS_KEY_PREFIX must end in ':', got '{}'", prefix)));
  }
  return prefix;
}

// What the storage is opened with and scoped to, checked before anything is dialled: a NUL would
// cut a URL short, an empty PostgreSQL URL names libpq's local default server, a pool needs a
// connection, and a namespace is a name like any other.
PyResult<void> check_storage_arguments(const NewArguments& n) {
  if (n.pool_size == 0u) return std::unexpected(value_error("pool_size must be at least 1"));
  const bool dials = n.backend == "postgres" || n.backend == "postgresql" || n.backend == "redis";
  if (n.db_url && dials) {
    TRY(refuse_nul(*n.db_url, "db_url"));
    if (n.db_url->empty()) return std::unexpected(value_error("db_url must not be empty"));
  }
  if (n.namespace_) TRY(check_name(*n.namespace_, "namespace"));
  return {};
}

PyResult<Storage> open_storage(const NewArguments& n) {
  if (n.backend == "sqlite") {
    TRY(check_database_path(n.db_path));
    // The pool size of a queue's SQLite file is fixed; pool_size concerns PostgreSQL only.
    auto opened = without_gil([&] { return Storage::open_sqlite(n.db_path, 8, n.auto_migrate); });
    if (!opened) return std::unexpected(open_failure(opened.error(), n.db_url));
    return std::move(*opened);
  }
  if (n.backend == "postgres" || n.backend == "postgresql") {
    if (!n.db_url) return std::unexpected(value_error("db_url is required for postgres backend"));
    auto opened = without_gil(
        [&] { return Storage::open_postgres(*n.db_url, n.pool_size.value_or(10), n.schema, n.auto_migrate); });
    if (!opened) return std::unexpected(open_failure(opened.error(), n.db_url));
    return std::move(*opened);
  }
  if (n.backend == "redis") {
    if (!n.db_url) return std::unexpected(value_error("db_url is required for redis backend"));
    const std::string prefix = TRY(redis_key_prefix());
    auto opened = without_gil([&] { return Storage::open_redis(*n.db_url, prefix); });
    if (!opened) return std::unexpected(open_failure(opened.error(), n.db_url));
    return std::move(*opened);
  }
  return std::unexpected(
      value_error(fmt::format("Unknown backend: '{}'. Available backends: sqlite, postgres, redis.", n.backend)));
}

// A database that does not migrate itself and has no schema yet has no floor to read.
Result<void> check_contract(const Storage& storage, bool auto_migrate) {
  if (!auto_migrate) {
    bool present = TRY(storage.is_migrated());
    if (!present) return {};
  }
  return check_contract_floor(TRY(read_contract_floor(storage)));
}

std::uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  unsigned hinted = std::thread::hardware_concurrency();
  return hinted > 0 ? hinted : 4;
}

PyResult<ZeRezur> zerezur_new(const Args& a) {
  NewArguments n = TRY(convert_arguments(a));
  SecondsNanos drain = TRY(drain_budget(n.event_sinks_drain));
  if (n.event_sinks) {
    // Checked here so a bad document fails at construction; the worker parses the kept text again.
    auto parsed = events::parse_events_config(*n.event_sinks);
    if (!parsed) return std::unexpected(value_error(parsed.error().display()));
  }
  if (n.result_ttl && *n.result_ttl < 0) return std::unexpected(value_error("result_ttl must be non-negative"));
  if (n.dlq_auto_retry_delay && *n.dlq_auto_retry_delay < 0) {
    return std::unexpected(value_error("dlq_auto_retry_delay must be non-negative"));
  }
  if (n.dlq_auto_retry_max < 0) return std::unexpected(value_error("dlq_auto_retry_max must be non-negative"));
  std::optional<std::int64_t> result_ttl_ms;
  if (n.result_ttl) {
    result_ttl_ms = times_1000(*n.result_ttl);
    if (!result_ttl_ms) return std::unexpected(value_error("result_ttl too large, would overflow"));
  }
  std::optional<EffectiveRetention> retention;
  if (n.retention) retention = TRY(retention_windows(*n.retention));
  std::optional<std::int64_t> dlq_delay_ms;
  if (n.dlq_auto_retry_delay) {
    dlq_delay_ms = times_1000(*n.dlq_auto_retry_delay);
    if (!dlq_delay_ms) return std::unexpected(value_error("dlq_auto_retry_delay too large, would overflow"));
  }

  if (n.workers > kMaxWorkers) return std::unexpected(value_error(workers_range_text(std::to_string(n.workers))));
  if (n.default_retry < 0) return std::unexpected(value_error("default_retry must be non-negative"));
  if (n.default_timeout < 0) return std::unexpected(value_error("default_timeout must be non-negative"));
  // Every enqueue without its own timeout multiplies this one; refuse it here rather than there.
  if (!times_1000(n.default_timeout)) return std::unexpected(value_error("default_timeout too large, would overflow"));
  if (n.scheduler_poll_interval_ms > kMaxPollIntervalMs) {
    return std::unexpected(value_error(poll_interval_range_text(std::to_string(n.scheduler_poll_interval_ms))));
  }

  TRY(check_storage_arguments(n));
  Storage storage = TRY(open_storage(n));
  auto contract = without_gil([&] { return check_contract(storage, n.auto_migrate); });
  if (!contract) return std::unexpected(open_failure(contract.error(), n.db_url));

  std::optional<std::uint64_t> batch_size;
  if (n.scheduler_batch_size) batch_size = std::max<std::uint64_t>(*n.scheduler_batch_size, 1);
  return ZeRezur{
      .storage = std::move(storage),
      .db_path = std::move(n.db_path),
      .workers = n.workers == 0 ? available_processors() : n.workers,
      .default_retry = n.default_retry,
      .default_timeout = n.default_timeout,
      .default_priority = n.default_priority,
      .result_ttl_ms = result_ttl_ms,
      .scheduler_poll_interval_ms = n.scheduler_poll_interval_ms,
      .scheduler_reap_interval = n.scheduler_reap_interval,
      .scheduler_cleanup_interval = n.scheduler_cleanup_interval,
      .scheduler_batch_size = batch_size,
      .namespace_ = std::move(n.namespace_),
      .push_dispatch = n.push_dispatch,
      .dlq_auto_retry_delay_ms = dlq_delay_ms,
      .dlq_auto_retry_max = n.dlq_auto_retry_max,
      .retention = retention,
      .auto_migrate = n.auto_migrate,
      .events_config = std::move(n.event_sinks),
      .event_sinks_drain = drain,
      .run_control = std::make_shared<RunControl>(),
  };
}

PyResult<std::string> zerezur_repr(const ZeRezur& q) {
  return fmt::format("ZeRezur(db_path='{}', workers={})", q.db_path, q.workers);
}

PyResult<PyRef> migrate(const ZeRezur& q) {
  MigrationReport report = TRY(from_engine(without_gil([&] { return q.storage.migrate(); })));
  // The workflow tables keep a ledger of their own, migrated after the core schema.
  std::vector<std::string> workflow_applied = TRY(migrate_workflow_store(q));
  return DictBuilder()
      .set("applied", report.applied)
      .set("workflow_applied", workflow_applied)
      .set("archived_jobs", report.archived_jobs)
      .set("schemaless", report.schemaless)
      .finish();
}

PyResult<PyRef> is_migrated(const ZeRezur& q) {
  bool present = TRY(from_engine(without_gil([&] { return q.storage.is_migrated(); })));
  return into_py(present);
}

}  // namespace

PyResult<EffectiveRetention> retention_windows(const TextMap<std::int64_t>& given) {
  EffectiveRetention windows;
  for (const auto& [table, seconds] : given.entries) {
    if (seconds < 0) return std::unexpected(value_error("retention windows must be non-negative"));
    auto ms = times_1000(seconds);
    if (!ms) return std::unexpected(value_error("retention window too large, would overflow"));
    if (table == "archived_jobs") {
      windows.archived_jobs_ttl_ms = ms;
    } else if (table == "dead_letter") {
      windows.dead_letter_ttl_ms = ms;
    } else if (table == "task_logs") {
      windows.task_logs_ttl_ms = ms;
    } else if (table == "task_metrics") {
      windows.task_metrics_ttl_ms = ms;
    } else if (table == "job_errors") {
      windows.job_errors_ttl_ms = ms;
    } else {
      return std::unexpected(value_error(fmt::format("unknown retention table '{}'", table)));
    }
  }
  return windows;
}

newfunc zerezur_new_slot() {
  return constructor<ZeRezur, queue_new_desc, &zerezur_new>();
}
reprfunc zerezur_repr_slot() {
  return repr<ZeRezur, &zerezur_repr>();
}
PyMethodDef migrate_def() {
  return method_noargs<ZeRezur, &migrate>(
      "migrate",
      "migrate($self)\n--\n\n"
      "Applies the pending schema migrations of the queue and of the workflow tables and reports what\n"
      "ran: a dict with \"applied\", \"workflow_applied\", \"archived_jobs\" and \"schemaless\".");
}
PyMethodDef is_migrated_def() {
  return method_noargs<ZeRezur, &is_migrated>("is_migrated",
                                              "is_migrated($self)\n--\n\n"
                                              "Whether the store already holds the queue's schema.");
}

}  // namespace tarvok::py

// The worker registry of the queue's namespace, named distributed locks, and the circuit breakers.
// Locks and breakers have no namespace: every queue on one storage shares them.
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"

namespace tarvok::py {

namespace {

// Converts worker, lock and circuit breaker records from storage into Python dicts, and passes
// drain requests and lock changes to storage. The two listing handlers give list_of a converter,
// worker_dict or breaker_dict, to apply to the records. Acquire and extend share lock_args, which
// gives them the same default and lower limit for the TTL. No lock state is kept here: the caller
// supplies the owner id on each acquire, extend and release.
PyResult<PyRef> worker_dict(const WorkerRecord& w) {
  return DictBuilder()
      .set("worker_id", w.worker_id)
      .set("last_heartbeat", w.last_heartbeat)
      .set("queues", w.queues)
      .set("status", w.status)
      .set("tags", w.tags)
      .set("resources", w.resources)
      .set("resource_health", w.resource_health)
      .set("threads", w.threads)
      .set("started_at", w.started_at)
      .set("hostname", w.hostname)
      .set("pid", w.pid)
      .set("pool_type", w.pool_type)
      .set("sdk", w.sdk)
      .set("sdk_version", w.sdk_version)
      .set("registry_fingerprint", w.registry_fingerprint)
      .finish();
}

// Only 1 and 2 have their own text. Zero and any unknown number, such as 7, read as "closed". The
// returned pointers are string literals, so nobody has to free them.
const char* breaker_state_text(std::int32_t state) {
  switch (state) {
    case 2:
      return "half_open";
    case 1:
      return "open";
    default:
      return "closed";
  }
}

PyResult<PyRef> breaker_dict(const CircuitBreakerState& b) {
  return DictBuilder()
      .set("task_name", b.task_name)
      .set("state", breaker_state_text(b.state))
      .set("failure_count", b.failure_count)
      .set("last_failure_at", b.last_failure_at)
      .set("opened_at", b.opened_at)
      .set("threshold", b.threshold)
      .set("window_ms", b.window_ms)
      .set("cooldown_ms", b.cooldown_ms)
      .finish();
}

constexpr const char* worker_params[] = {"worker_id"};
constexpr FunctionDescription drain_desc{"request_worker_drain", "ZeRezur", worker_params, 1};
// Acquire and extend share this list, and their required count of 2 makes ttl_ms optional. Release
// has its own list because it takes no TTL.
constexpr const char* lock_ttl_params[] = {"lock_name", "owner_id", "ttl_ms"};
constexpr FunctionDescription acquire_desc{"acquire_lock", "ZeRezur", lock_ttl_params, 2};
constexpr FunctionDescription extend_desc{"extend_lock", "ZeRezur", lock_ttl_params, 2};
constexpr const char* lock_owner_params[] = {"lock_name", "owner_id"};
constexpr FunctionDescription release_desc{"release_lock", "ZeRezur", lock_owner_params, 2};
constexpr const char* lock_params[] = {"lock_name"};
constexpr FunctionDescription lock_info_desc{"get_lock_info", "ZeRezur", lock_params, 1};

PyResult<PyRef> list_workers(const ZeRezur& q) {
  auto workers = TRY(from_engine(q.storage.list_workers(q.namespace_)));
  return list_of(workers, worker_dict);
}

// The namespace goes along with the id, so a worker registered in another namespace is not matched
// and the caller gets False rather than an exception.
PyResult<PyRef> request_worker_drain(const ZeRezur& q, const Args& a) {
  auto worker_id = TRY(a.get<std::string>(0));
  return into_py(TRY(from_engine(q.storage.request_worker_drain(worker_id, q.namespace_))));
}

// The lock name, the owner and a positive TTL.
struct LockArgs {
  std::string name;
  std::string owner;
  // Zero is only a placeholder until lock_args has checked the caller's value; a successful
  // lock_args never returns it.
  std::uint64_t ttl_ms = 0;
};

PyResult<LockArgs> lock_args(const Args& a) {
  std::string name = TRY(name_arg(a, 0));
  std::string owner = TRY(name_arg(a, 1));
  LockArgs out{std::move(name), std::move(owner), 0};
  // Read as a signed number so that a negative TTL can be recognised. Without the test below, the
  // cast would turn -1 into 18446744073709551615 and ask for a practically endless lock. An
  // omitted TTL becomes 30000, which is 30 seconds.
  auto ttl_ms = TRY(a.get_or<std::int64_t>(2, 30000));
  if (ttl_ms <= 0) return std::unexpected(value_error("ttl_ms must be positive"));
  out.ttl_ms = static_cast<std::uint64_t>(ttl_ms);
  return out;
}

// Failing to get the lock is an ordinary False, so callers must check the result; exceptions are
// left for bad arguments and storage errors.
PyResult<PyRef> acquire_lock(const ZeRezur& q, const Args& a) {
  auto l = TRY(lock_args(a));
  return into_py(TRY(from_engine(q.storage.acquire_lock(l.name, l.owner, l.ttl_ms))));
}

// An omitted ttl_ms means 30000 here too, not the TTL used when acquiring. A lock taken with
// 120000 and extended without a TTL is extended with 30000.
PyResult<PyRef> extend_lock(const ZeRezur& q, const Args& a) {
  auto l = TRY(lock_args(a));
  return into_py(TRY(from_engine(q.storage.extend_lock(l.name, l.owner, l.ttl_ms))));
}

// The owner is passed along with the name so that storage can match the release to the holder.
PyResult<PyRef> release_lock(const ZeRezur& q, const Args& a) {
  auto name = TRY(name_arg(a, 0));
  auto owner = TRY(name_arg(a, 1));
  return into_py(TRY(from_engine(q.storage.release_lock(name, owner))));
}

PyResult<PyRef> get_lock_info(const ZeRezur& q, const Args& a) {
  auto name = TRY(name_arg(a, 0));
  auto row = TRY(from_engine(q.storage.get_lock_info(name)));
  // Must come before row is dereferenced, since an unknown lock gives an empty result. For a row
  // that exists, expires_at is handed over without comparing it with the clock, so the caller has
  // to judge whether the lock is still current.
  if (!row) return into_py(None{});
  return DictBuilder()
      .set("lock_name", row->lock_name)
      .set("owner_id", row->owner_id)
      .set("acquired_at", row->acquired_at)
      .set("expires_at", row->expires_at)
      .finish();
}

PyResult<PyRef> list_circuit_breakers(const ZeRezur& q) {
  auto breakers = TRY(from_engine(q.storage.list_circuit_breakers()));
  return list_of(breakers, breaker_dict);
}

}  // namespace

PyMethodDef list_workers_def() {
  return method_noargs<ZeRezur, &list_workers>(
      "list_workers", "list_workers($self)\n--\n\nList the workers registered in this queue's namespace.");
}
PyMethodDef request_worker_drain_def() {
  return method<ZeRezur, drain_desc, &request_worker_drain>(
      "request_worker_drain($self, worker_id)\n--\n\n"
      "Ask a worker in this queue's namespace to drain. `False` when no such\nworker is registered there.");
}
// The 30000 in this signature and in the one for extend_lock only documents the default; the value
// in force is set in lock_args.
PyMethodDef acquire_lock_def() {
  return method<ZeRezur, acquire_desc, &acquire_lock>(
      "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
      "Acquire a distributed lock. Returns True if acquired.");
}
PyMethodDef extend_lock_def() {
  return method<ZeRezur, extend_desc, &extend_lock>(
      "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\nExtend a lock's TTL. Returns True if extended.");
}
PyMethodDef release_lock_def() {
  return method<ZeRezur, release_desc, &release_lock>(
      "release_lock($self, lock_name, owner_id)\n--\n\nRelease a distributed lock. Returns True if released.");
}
PyMethodDef get_lock_info_def() {
  return method<ZeRezur, lock_info_desc, &get_lock_info>(
      "get_lock_info($self, lock_name)\n--\n\nGet info about a lock. Returns dict or None.");
}
PyMethodDef list_circuit_breakers_def() {
  return method_noargs<ZeRezur, &list_circuit_breakers>(
      "list_circuit_breakers", "list_circuit_breakers($self)\n--\n\nList all circuit breaker states.");
}

}  // namespace tarvok::py

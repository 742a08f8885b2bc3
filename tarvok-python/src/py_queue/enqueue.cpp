// enqueue and enqueue_batch: Python arguments into enqueue requests, with the queue's defaults and
// the checks storage cannot make, routed to the storage handle's enqueues.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "binding/methods.hpp"
#include "py_job.hpp"
#include "py_queue/names.hpp"
#include "py_queue/payload.hpp"
#include "py_queue/zerezur.hpp"
#include "storage/enqueue_helpers.hpp"
#include "util/clock.hpp"

namespace tarvok::py {

namespace {

// The largest signed 64-bit value divided by 1000, as the nearest double.
constexpr double kMaxSeconds = 9223372036854776.0;

// x truncated toward zero, saturating at the signed 64-bit limits (NaN gives 0).
std::int64_t saturating_trunc(double x) {
  // NaN has to be caught first, since it compares false with both limits and would reach the cast,
  // where converting an unrepresentable value is undefined behaviour.
  if (std::isnan(x)) return 0;
  // The bound is 2^63, one above the largest int64, because that maximum has no exact double.
  // Using >= keeps 2^63 itself away from the cast; infinity saturates here too.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// now + seconds in ms, or the ValueError named after the argument.
PyResult<std::int64_t> strict_offset(std::int64_t now, double seconds, std::string_view name) {
  // Used by the single enqueue, where a bad number is an error; the batch uses lenient_offset
  // instead. Zero passes and gives now.
  if (!std::isfinite(seconds) || seconds < 0) {
    return std::unexpected(value_error(fmt::format("{} must be a finite non-negative number", name)));
  }
  if (seconds > kMaxSeconds) return std::unexpected(value_error(fmt::format("{} too large", name)));
  std::int64_t at = 0;
  // The earlier bound limits seconds alone, so the sum with now can still overflow and is checked
  // separately. With now at 1000, 1.5 seconds gives 2500, and 0.0015 seconds truncates to 1 ms,
  // giving 1001.
  if (__builtin_add_overflow(now, saturating_trunc(seconds * 1000.0), &at)) {
    return std::unexpected(value_error(fmt::format("{} too large, would overflow", name)));
  }
  return at;
}

// A batch item's now + seconds: only a present, finite, non-negative value counts; saturating.
std::optional<std::int64_t> lenient_offset(std::int64_t now, std::optional<double> seconds) {
  // Empty means "no usable value", and the caller decides what that implies: a batch delay falls
  // back to now, a batch expiry is left unset. A very large finite value such as 1e300 is not
  // refused but ends at the int64 maximum.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  return saturating_add(now, saturating_trunc(*seconds * 1000.0));
}

// Seconds to milliseconds with overflow reported as a ValueError: 9223372036854775 still fits,
// 9223372036854776 does not. Negative input is multiplied like any other, so callers that must
// refuse it check first.
PyResult<std::int64_t> checked_ms(std::int64_t seconds, const char* message) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) return std::unexpected(value_error(message));
  return out;
}

// Positions here are the indexes enqueue reads below, 0 for task_name through 17 for
// debounce_max_pending. Inserting a name in the middle shifts every later index, as well as the
// docstring's signature.
constexpr const char* enqueue_params[] = {
    "task_name",
    "payload",
    "queue",
    "priority",
    "delay_seconds",
    "max_retries",
    "timeout",
    "unique_key",
    "metadata",
    "notes",
    "depends_on",
    "expires",
    "result_ttl",
    "debounce_key",
    "debounce_window_ms",
    "debounce_max_wait_ms",
    "debounce_replace_payload",
    "debounce_max_pending",
};
constexpr FunctionDescription enqueue_desc{"enqueue", "ZeRezur", enqueue_params, 2};

// Converts all arguments, validates them, builds one request and sends it down one of three
// storage paths. Everything that can be refused here is refused before storage is asked to
// enqueue, so a ValueError from these checks leaves no job behind.
PyResult<PyRef> enqueue(const ZeRezur& q, const Args& a) {
  auto task_name = TRY(a.get<std::string>(0));
  auto payload = TRY(a.get<Payload>(1));
  auto queue = TRY(a.get_or<std::string>(2, "default"));
  auto priority = TRY(a.get<std::optional<std::int32_t>>(3));
  auto delay_seconds = TRY(a.get<std::optional<double>>(4));
  auto max_retries = TRY(a.get<std::optional<std::int32_t>>(5));
  auto timeout = TRY(a.get<std::optional<std::int64_t>>(6));
  auto unique_key = TRY(a.get<std::optional<std::string>>(7));
  auto metadata = TRY(a.get<std::optional<std::string>>(8));
  auto notes = TRY(a.get<std::optional<std::string>>(9));
  auto depends_on = TRY(a.get<std::optional<std::vector<std::string>>>(10));
  auto expires = TRY(a.get<std::optional<double>>(11));
  auto result_ttl = TRY(a.get<std::optional<std::int64_t>>(12));
  auto debounce_key = TRY(a.get<std::optional<std::string>>(13));
  auto debounce_window_ms = TRY(a.get<std::optional<std::int64_t>>(14));
  auto debounce_max_wait_ms = TRY(a.get<std::optional<std::int64_t>>(15));
  auto debounce_replace_payload = TRY(a.get_or<bool>(16, false));
  auto debounce_max_pending = TRY(a.get<std::optional<std::int64_t>>(17));

  // A partial window is refused rather than half-applied: without max_wait_ms a steady stream of
  // enqueues would slide the job forever.
  bool debounced = false;
  if (!debounce_key) {
    // Without a key, a window value alone is an incomplete window. The options that only modify a
    // window get their own message below, so passing just debounce_max_pending tells the caller
    // about all three missing arguments.
    if (debounce_window_ms || debounce_max_wait_ms) {
      return std::unexpected(
          value_error("debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"));
    }
    if (debounce_replace_payload || debounce_max_pending) {
      return std::unexpected(
          value_error("debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
                      "debounce_max_wait_ms"));
    }
  } else {
    if (!debounce_window_ms || !debounce_max_wait_ms) {
      return std::unexpected(
          value_error("debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"));
    }
    // The storage layer's own test of the window, run here so that a bad window is a ValueError
    // like every other bad argument.
    EnqueueRequest window_probe;
    // Copied, because the key itself is moved into the real request later. The probe is never
    // enqueued and carries only this key.
    window_probe.debounce_key = debounce_key;
    const DebounceOptions window{*debounce_window_ms, *debounce_max_wait_ms, debounce_replace_payload,
                                 debounce_max_pending};
    if (auto valid = validate_debounce_options(window_probe, window); !valid) {
      // A Config error contributes its bare message to the ValueError; any other kind falls back
      // to its display text.
      const auto* config = valid.error().get<core_error::Config>();
      return std::unexpected(value_error(config != nullptr ? config->message : valid.error().display()));
    }
    debounced = true;
  }
  // A negative time-out would be stored as "none", a negative retry budget as a job that never runs
  // its retries; neither is what a caller means.
  if (timeout && *timeout < 0) return std::unexpected(value_error("timeout must be non-negative"));
  if (max_retries && *max_retries < 0) return std::unexpected(value_error("max_retries must be non-negative"));
  // These checks must stay ahead of the moves into the request, which leave the local strings
  // unspecified. The queue name is checked even when it is the default one.
  TRY(check_name(task_name, "task_name"));
  TRY(check_name(queue, "queue"));
  if (unique_key) TRY(check_name(*unique_key, "unique_key"));
  if (debounce_key) TRY(check_name(*debounce_key, "debounce_key"));
  // Storage is passed in along with the size, and the check comes before the payload bytes are
  // moved away.
  TRY(check_payload_size(q.storage, payload.bytes.size(), "payload"));

  const std::int64_t now = now_ms();
  EnqueueRequest request;
  // Delay and expiry are both counted from the same reading of the clock, so expiry runs from the
  // enqueue and not from the due time: a delay of 10 and an expiry of 60 leave 50 seconds in
  // between.
  request.scheduled_at = delay_seconds ? TRY(strict_offset(now, *delay_seconds, "delay_seconds")) : now;
  if (expires) request.expires_at = TRY(strict_offset(now, *expires, "expires"));
  if (result_ttl) request.result_ttl_ms = TRY(checked_ms(*result_ttl, "result_ttl too large, would overflow"));
  // The queue's default timeout is in seconds, like the argument, and goes through the same
  // conversion. value_or only replaces an absent value, so an explicit 0 is kept.
  request.timeout_ms = TRY(checked_ms(timeout.value_or(q.default_timeout), "timeout too large, would overflow"));
  request.task_name = std::move(task_name);
  request.payload = std::move(payload.bytes);
  request.queue = std::move(queue);
  request.priority = priority.value_or(q.default_priority);
  request.max_retries = max_retries.value_or(q.default_retry);
  request.unique_key = std::move(unique_key);
  request.metadata = std::move(metadata);
  request.notes = std::move(notes);
  if (depends_on) request.depends_on = std::move(*depends_on);
  request.namespace_ = q.namespace_;
  request.debounce_key = std::move(debounce_key);

  Job job;
  // Debouncing takes precedence: a call with both a debounce key and a unique key goes to
  // enqueue_debounced, with the unique key still in the request. The flag was set during
  // validation, so the choice does not rely on debounce_key after its move.
  if (debounced) {
    DebounceOptions options{*debounce_window_ms, *debounce_max_wait_ms, debounce_replace_payload, debounce_max_pending};
    job = TRY(from_enqueue(q.storage.enqueue_debounced(std::move(request), options)));
  } else if (request.unique_key) {
    job = TRY(from_enqueue(q.storage.enqueue_unique(std::move(request)))).job;
  } else {
    job = TRY(from_enqueue(q.storage.enqueue(std::move(request))));
  }
  return py_job_object(std::move(job));
}

// One list per request field, read by index like enqueue_params. Dependencies and debouncing have
// no list here, so batch jobs cannot use them.
constexpr const char* batch_params[] = {
    "task_names",         "payloads",    "queues",        "priorities", "max_retries_list", "timeouts",
    "delay_seconds_list", "unique_keys", "metadata_list", "notes_list", "expires_list",     "result_ttl_list",
};
constexpr FunctionDescription batch_desc{"enqueue_batch", "ZeRezur", batch_params, 2};

// Two levels of absence: the outer optional is a list that was not given at all, the inner one is
// a None for a single job. Both come out of item() as an empty value, so defaults apply the same
// way.
template <class T>
using ItemList = std::optional<std::vector<std::optional<T>>>;

// A per-job list gives one value per job: a short one would leave the later jobs to defaults and a
// long one would drop values, neither of which the caller asked for.
template <class List>
PyResult<void> check_list_length(const std::optional<List>& list, std::string_view argument, std::size_t jobs) {
  // A missing list passes, but an empty one does not count as missing: with three jobs it is
  // refused as having 0 items.
  if (!list || list->size() == jobs) return {};
  return std::unexpected(value_error(fmt::format(
      "{} has {} item(s) but there are {} job(s); give one value (or None) per job", argument, list->size(), jobs)));
}

// Item i of an optional list of optional values; absent for a missing list or None.
template <class T>
std::optional<T> item(const ItemList<T>& list, std::size_t i) {
  // The range test keeps the helper valid on its own, although enqueue_batch has already matched
  // the lengths. The value is returned as a copy, so the list is left intact.
  if (!list || i >= list->size()) return std::nullopt;
  return (*list)[i];
}

// Works in two passes: the first validates every item, the second moves the arguments into
// requests. Only then is storage called, once, so a refused item means none of the batch is
// stored.
PyResult<PyRef> enqueue_batch(const ZeRezur& q, const Args& a) {
  auto task_names = TRY(a.get<std::vector<std::string>>(0));
  auto payloads = TRY(a.get<std::vector<Payload>>(1));
  auto queues = TRY(a.get<std::optional<std::vector<std::string>>>(2));
  auto priorities = TRY(a.get<ItemList<std::int32_t>>(3));
  auto max_retries_list = TRY(a.get<ItemList<std::int32_t>>(4));
  auto timeouts = TRY(a.get<ItemList<std::int64_t>>(5));
  auto delay_seconds_list = TRY(a.get<ItemList<double>>(6));
  auto unique_keys = TRY(a.get<ItemList<std::string>>(7));
  auto metadata_list = TRY(a.get<ItemList<std::string>>(8));
  auto notes_list = TRY(a.get<ItemList<std::string>>(9));
  auto expires_list = TRY(a.get<ItemList<double>>(10));
  auto result_ttl_list = TRY(a.get<ItemList<std::int64_t>>(11));

  if (task_names.size() != payloads.size()) {
    return std::unexpected(value_error("task_names and payloads must have the same length"));
  }
  const std::size_t jobs_count = task_names.size();
  // The loops index queues and unique_keys directly, without item(), so these length checks are
  // what keep that access in range.
  TRY(check_list_length(queues, "queues", jobs_count));
  TRY(check_list_length(priorities, "priorities", jobs_count));
  TRY(check_list_length(max_retries_list, "max_retries_list", jobs_count));
  TRY(check_list_length(timeouts, "timeouts", jobs_count));
  TRY(check_list_length(delay_seconds_list, "delay_seconds_list", jobs_count));
  TRY(check_list_length(unique_keys, "unique_keys", jobs_count));
  TRY(check_list_length(metadata_list, "metadata_list", jobs_count));
  TRY(check_list_length(notes_list, "notes_list", jobs_count));
  TRY(check_list_length(expires_list, "expires_list", jobs_count));
  TRY(check_list_length(result_ttl_list, "result_ttl_list", jobs_count));
  for (std::size_t i = 0; i < task_names.size(); ++i) {
    // The index is handed to the checks along with the argument name, to identify the item within
    // its list.
    TRY(check_name(task_names[i], "task_names", i));
    if (queues) TRY(check_name((*queues)[i], "queues", i));
    if (unique_keys && (*unique_keys)[i]) TRY(check_name(*(*unique_keys)[i], "unique_keys", i));
    TRY(check_payload_size(q.storage, payloads[i].bytes.size(), "payloads", i));
    if (auto timeout = item(timeouts, i); timeout && *timeout < 0) {
      return std::unexpected(value_error("timeout must be non-negative"));
    }
    if (auto retries = item(max_retries_list, i); retries && *retries < 0) {
      return std::unexpected(value_error("max_retries must be non-negative"));
    }
  }
  // One clock reading times every item of the batch.
  const std::int64_t now = now_ms();
  std::vector<EnqueueRequest> requests;
  requests.reserve(task_names.size());
  for (std::size_t i = 0; i < task_names.size(); ++i) {
    EnqueueRequest request;
    request.task_name = std::move(task_names[i]);
    request.payload = std::move(payloads[i].bytes);
    // Queue names are a list of plain strings with no per-item None, so the "default" queue
    // applies only when the whole list is missing.
    request.queue = queues ? std::move((*queues)[i]) : std::string("default");
    request.priority = item(priorities, i).value_or(q.default_priority);
    request.max_retries = item(max_retries_list, i).value_or(q.default_retry);
    request.timeout_ms =
        TRY(checked_ms(item(timeouts, i).value_or(q.default_timeout), "timeout too large, would overflow"));
    // An unusable delay makes the job due now, and an unusable expiry on the next line leaves it
    // without one: -5 in both lists gives a job due immediately that does not expire. The single
    // enqueue raises a ValueError for the same values.
    request.scheduled_at = lenient_offset(now, item(delay_seconds_list, i)).value_or(now);
    request.expires_at = lenient_offset(now, item(expires_list, i));
    // Saturates where the single enqueue reports an overflow. An absent item leaves the request's
    // own default in place.
    if (auto ttl = item(result_ttl_list, i)) request.result_ttl_ms = saturating_mul(*ttl, 1000);
    request.unique_key = item(unique_keys, i);
    request.metadata = item(metadata_list, i);
    request.notes = item(notes_list, i);
    request.namespace_ = q.namespace_;
    requests.push_back(std::move(request));
  }
  // A unique key already held, or held by an earlier item, hands back its holder, as a single
  // enqueue does, instead of failing the whole batch.
  const bool any_unique =
      std::ranges::any_of(requests, [](const EnqueueRequest& r) { return r.unique_key.has_value(); });
  std::vector<Job> jobs;
  if (any_unique) {
    auto enqueued = TRY(from_enqueue(q.storage.enqueue_unique_batch(std::move(requests))));
    jobs.reserve(enqueued.size());
    // Only the jobs are kept from the wrappers, so both paths end in the same vector and share the
    // conversion below.
    for (UniqueEnqueued& e : enqueued) jobs.push_back(std::move(e.job));
  } else {
    jobs = TRY(from_enqueue(q.storage.enqueue_batch(std::move(requests))));
  }
  // PyList_New leaves the slots null until they are filled, so the list must not reach Python code
  // before the loop ends.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    PyRef job = TRY(py_job_object(std::move(jobs[i])));
    // PyList_SET_ITEM steals the reference, which is why release() gives up ownership; keeping it
    // in the PyRef would drop the same reference twice. An early return from the conversion above
    // is fine for the list, as its deallocation skips null slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), job.release());
  }
  return list;
}

}  // namespace

// The signature text repeats the defaults that enqueue applies: "default" for the queue and False
// for debounce_replace_payload. A None there means the option is absent, and for priority,
// max_retries and timeout the queue's own defaults then take over.
PyMethodDef enqueue_def() {
  return method<ZeRezur, enqueue_desc, &enqueue>(
      "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, max_retries=None, "
      "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, "
      "debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, "
      "debounce_max_pending=None)\n--\n\n"
      "Enqueue a job.\n\n"
      "Stores a pending job of `task_name` with the serialized `payload` and returns its PyJob. Of the\n"
      "due jobs of a queue a higher `priority` starts first; `delay_seconds` makes the job due later,\n"
      "`unique_key` keeps one live job per key (an enqueue with a held key returns the holder), and\n"
      "`depends_on` lists jobs that must complete before this one runs.\n\n"
      "The three `debounce_*` window arguments travel together: supplying all of them (with\n"
      "`debounce_key`) collapses a burst of enqueues on one key into a single run, which starts once\n"
      "the key has been quiet for `debounce_window_ms`, or `debounce_max_wait_ms` after the first.\n"
      "Supplying only some of them is refused rather than applying part of a window; an absent\n"
      "maximum wait would let a steady burst starve the job. `debounce_max_pending` caps the\n"
      "queue's pending jobs for a debounced enqueue, the one write whose caller cannot apply the\n"
      "cap itself, since only the store knows whether the call adds a job or slides an open window.");
}

// Every list after payloads may be left out, matching the 2 in batch_desc.
PyMethodDef enqueue_batch_def() {
  return method<ZeRezur, batch_desc, &enqueue_batch>(
      "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
      "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
      "expires_list=None, result_ttl_list=None)\n--\n\n"
      "Enqueue multiple jobs in a single transaction.\n\n"
      "An item whose unique key a live job, or an earlier item, already holds gets that job back, as\n"
      "`enqueue` does.");
}

}  // namespace tarvok::py

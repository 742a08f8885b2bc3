/*
 * Turns a CoreError into its message, sorts errors into the classes callers branch on, and builds
 * the short step-key texts used to describe a changed step sequence. The class checks look at
 * which alternative the error holds and, for Storage, at its kind; the kinds are spelled out in
 * switches without a default. The key helpers build on each other: the window and the mismatch
 * texts both shorten keys through shorten_step_key, which cuts at a code point boundary.
 */
#include "job/core_error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace tarvok {

namespace {

// Byte offset just past the first `n` UTF-8 code points of `s`, or npos when `s` has no more than n.
std::size_t prefix_of_code_points(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only bytes that start a code point are
    // counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the result is where code point n + 1 starts. For "éa" and n = 1
      // that is 2, as é takes two bytes; for "é" alone the loop ends and gives npos.
      if (count == n) return i;
      ++count;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string CoreError::display() const {
  namespace e = core_error;
  // There is no catch-all handler, so a new alternative in the variant does not compile until it
  // gets a text here.
  return std::visit(
      Overloaded{
          [](const e::Storage& v) { return fmt::format("storage error: {}", v.message); },
          [](const e::Pool& v) { return fmt::format("connection pool error: {}", v.message); },
          [](const e::Redis& v) { return fmt::format("redis error: {}", v.message); },
          [](const e::Json& v) { return fmt::format("json error: {}", v.error.display()); },
          [](const e::JobNotFound& v) { return fmt::format("job not found: {}", v.job_id); },
          [](const e::TaskNotRegistered& v) { return fmt::format("task not registered: {}", v.task_name); },
          [](const e::Serialization& v) { return fmt::format("serialization error: {}", v.message); },
          [](const e::Worker& v) { return fmt::format("worker error: {}", v.message); },
          [](const e::Scheduler& v) { return fmt::format("scheduler error: {}", v.message); },
          [](const e::RateLimitExceeded& v) { return fmt::format("rate limit exceeded for: {}", v.what); },
          [](const e::QueueFull& v) {
            return fmt::format("queue '{}' is full: {} pending >= max_pending {}", v.queue, v.pending, v.max_pending);
          },
          [](const e::JobTimeout& v) { return fmt::format("job timed out: {}", v.job_id); },
          [](const e::Config& v) { return fmt::format("config error: {}", v.message); },
          [](const e::DependencyNotFound& v) { return fmt::format("dependency not found: {}", v.job_id); },
          [](const e::LockNotAcquired& v) { return fmt::format("lock not acquired: {}", v.lock_name); },
          [](const e::SettingConflict& v) {
            return fmt::format("setting '{}' was changed by another writer on every attempt", v.key);
          },
          [](const e::ContractTooNew& v) {
            return fmt::format(
                "storage requires contract {}, but this build speaks contract {}:          upgrade this process, or "
                "lower the floor from one that is already current",
                v.required, v.speaks);
          },
          [](const e::ClaimLost& v) { return fmt::format("execution claim lost for job {}", v.job_id); },
          [](const e::StepDivergence& v) {
            return fmt::format("step divergence on job {} at position {}: expected {}, found {}", v.job_id, v.position,
                               v.expected, v.found);
          },
          [](const e::StepSequenceChanged& v) {
            return fmt::format(
                "step sequence changed for job {} at position {}\n  recorded: {}\n  running:  {}\n  step {} was {}, "
                "now {}\nA memoized result would answer a different question than the step asking for it. Drain or "
                "dead-letter this task's in-flight jobs before deploying a change to its step sequence.",
                v.job_id, v.position, v.recorded, v.running, v.position, v.was, v.now);
          },
          [](const e::StepLimitExceeded& v) {
            return fmt::format("step '{}' exceeds the {} limit: {} > {}", v.step, v.limit, v.actual, v.max);
          },
          [](const e::StepRejected& v) { return v.message; },
          [](const e::StepUnavailable& v) { return v.message; },
      },
      value);
}

bool CoreError::is_unique_violation() const {
  const auto* storage = get<core_error::Storage>();
  return storage != nullptr && storage->kind == StorageErrorKind::UniqueViolation;
}

// Wider than is_unique_violation by DuplicateObject, which is_constraint_violation does not count.
bool CoreError::is_creation_race() const {
  const auto* storage = get<core_error::Storage>();
  return storage != nullptr &&
         (storage->kind == StorageErrorKind::UniqueViolation || storage->kind == StorageErrorKind::DuplicateObject);
}

bool CoreError::is_constraint_violation() const {
  const auto* s = get<core_error::Storage>();
  if (s == nullptr) return false;
  // With no default case, a compiler that checks enum switches can point out a new kind that has
  // not been sorted yet. RestrictViolation counts as false here.
  switch (s->kind) {
    case StorageErrorKind::UniqueViolation:
    case StorageErrorKind::ForeignKeyViolation:
    case StorageErrorKind::NotNullViolation:
    case StorageErrorKind::CheckViolation:
      return true;
    case StorageErrorKind::Other:
    case StorageErrorKind::RestrictViolation:
    case StorageErrorKind::ConnectionLost:
    case StorageErrorKind::DuplicateObject:
    case StorageErrorKind::Corrupt:
      return false;
  }
  // Reached only when the kind holds a value outside the cases above.
  return false;
}

// Corrupt is kept apart from is_store_unavailable, which answers false for it, so the two checks
// never both hold.
bool CoreError::is_store_beyond_repair() const {
  const auto* storage = get<core_error::Storage>();
  return storage != nullptr && storage->kind == StorageErrorKind::Corrupt;
}

bool CoreError::is_store_unavailable() const {
  // A pooled Redis connection that cannot be had is StepUnavailable ("Redis connection error: ...").
  if (is<core_error::Pool>() || is<core_error::Redis>() || is<core_error::StepUnavailable>()) return true;
  const auto* storage = get<core_error::Storage>();
  if (storage == nullptr) return false;
  // Storage failures without a more specific kind (Other) count as unavailable, together with lost
  // connections. Constraint, duplicate and corruption kinds do not.
  switch (storage->kind) {
    case StorageErrorKind::Other:
    case StorageErrorKind::ConnectionLost:
      return true;
    case StorageErrorKind::UniqueViolation:
    case StorageErrorKind::ForeignKeyViolation:
    case StorageErrorKind::RestrictViolation:
    case StorageErrorKind::NotNullViolation:
    case StorageErrorKind::CheckViolation:
    case StorageErrorKind::DuplicateObject:
    case StorageErrorKind::Corrupt:
      return false;
  }
  return false;
}

std::string shorten_step_key(std::string_view key) {
  // A key of exactly 48 code points gives npos and stays whole; one of 49 is cut to 48 plus the
  // ellipsis. Counting code points rather than bytes keeps a multi-byte character from being
  // split.
  const std::size_t cut = prefix_of_code_points(key, 48);
  if (cut == std::string_view::npos) return std::string(key);
  return fmt::format("{}…", key.substr(0, cut));
}

// Shows up to five keys on either side of `centre` and counts the rest. With 20 keys and centre
// 10, hi is 15 and lo is 5: "…(5 earlier), ", keys 5 to 15, then ", …(4 more)".
std::string step_key_window(const std::vector<std::string>& keys, std::size_t centre) {
  // Must come first: with no keys, size() - 1 below would wrap around.
  if (keys.empty()) return "(none)";
  const std::size_t last = keys.size() - 1;
  // Comparing with `last` first keeps both the subtraction and centre + 5 from wrapping.
  const std::size_t hi = centre >= last || last - centre <= 5 ? last : centre + 5;
  // The cap at hi covers a centre past the end: with 20 keys and centre 30, lo would be 25 but
  // becomes 19, so just the last key is shown after "…(19 earlier), ".
  const std::size_t lo = std::min(centre >= 5 ? centre - 5 : 0, hi);
  std::string out;
  // Indexes start at 0, so lo is also the number of keys left out in front.
  if (lo > 0) out += fmt::format("…({} earlier), ", lo);
  for (std::size_t i = lo; i <= hi; ++i) {
    if (i > lo) out += ", ";
    out += shorten_step_key(keys[i]);
  }
  if (hi < last) out += fmt::format(", …({} more)", last - hi);
  return out;
}

StepMismatchTexts step_mismatch_texts(std::string_view recorded_key, StepKind recorded_kind,
                                      std::string_view running_key, StepKind running_kind) {
  // The keys decide first: when they differ, the kinds are not mentioned even if they differ too.
  // The recorded side comes first in the returned pair.
  if (recorded_key != running_key) {
    return {fmt::format("'{}'", shorten_step_key(recorded_key)), fmt::format("'{}'", shorten_step_key(running_key))};
  }
  // Equal keys: the kinds are what differs, and the key is quoted whole.
  return {fmt::format("'{}' as a {} step", recorded_key, step_kind_name(recorded_kind)),
          fmt::format("'{}' as a {} step", running_key, step_kind_name(running_kind))};
}

}  // namespace tarvok

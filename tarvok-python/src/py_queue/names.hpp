#pragma once
// The one rule, on every backend alike, for every name a call takes (the task, queue, unique and
// debounce keys and namespace a job is filed under, and the names of topics, subscriptions, locks,
// settings, periodic tasks, workflows and their nodes) and for the size of what a job carries,
// checked before any storage work: PostgreSQL cannot store a NUL and indexes a bounded entry, and
// Redis holds every client up while it stores a large document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "storage/payload_limit.hpp"

namespace tarvok::py {

// The longest name, in bytes: a namespace and a key of this size still fit one index entry of
// PostgreSQL together.
inline constexpr std::size_t kMaxNameBytes = 1024;

// ValueError "{argument} must not contain a NUL character", or "{argument} is {} bytes, over the
// limit of 1024 bytes for a name".
PyResult<void> check_name(std::string_view name, std::string_view argument);
// The same for item `index` of a list argument, named "{argument}[{index}]".
PyResult<void> check_name(std::string_view name, std::string_view argument, std::size_t index);

// Parameter `i` of a call, a name held to the rule above under the parameter's own name: every
// call that takes a task, queue, topic, subscription, lock, setting, periodic, namespace or
// workflow name reads it through one of these, before any storage work.
PyResult<std::string> name_arg(const Args& a, std::size_t i);
PyResult<std::string> name_arg_or(const Args& a, std::size_t i, std::string fallback);
// Absent or None gives nullopt.
PyResult<std::optional<std::string>> optional_name_arg(const Args& a, std::size_t i);

// The longest text a listing filter searches for, in bytes, on every backend: SQLite refuses a
// longer LIKE pattern than 50,000 bytes, and the search text is wrapped in two wildcards.
inline constexpr std::size_t kMaxFilterTextBytes = 32768;

// ValueError "{argument} must not contain a NUL character", or "{argument} is {} bytes, over the
// limit of 32768 bytes for a filter text".
PyResult<void> check_filter_text(std::string_view text, std::string_view argument);

// ValueError "{argument} is {} bytes, over the {backend} limit of {} bytes" beyond
// payload_limit.
PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument);
PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument,
                                  std::size_t index);

}  // namespace tarvok::py

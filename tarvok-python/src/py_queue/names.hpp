#pragma once
// The one rule, on every backend alike, for the names a job is filed under (task, queue, unique
// and debounce keys, the namespace) and for the size of what a job carries, checked before any
// storage work: PostgreSQL cannot store a NUL and indexes a bounded entry, and Redis holds every
// client up while it stores a large document.
#include <cstddef>
#include <string_view>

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

// ValueError "{argument} is {} bytes, over the {backend} limit of {} bytes" beyond
// payload_limit.
PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument);
PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument,
                                  std::size_t index);

}  // namespace tarvok::py

#pragma once
// The 64-bit keys of the advisory locks the backend takes: FNV-1a over a fixed prefix and the
// parts, the hash read as a two's-complement signed value.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over the bytes of `text`,
// continuing from `hash`.
std::uint64_t fnv1a64(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL);

// Serialises the debounced enqueues of one (namespace, key): the hash of "tarvok:debounce:", the
// namespace (nothing without one), the byte 0x1F, then the key.
std::int64_t debounce_lock_key(const std::optional<std::string>& namespace_name, std::string_view debounce_key);

// Serialises the appends to one topic of one schema, so message ids follow commit order: the hash
// of "tarvok:topic-append:", the schema, the byte 0x1F, then the topic.
std::int64_t topic_append_lock_key(std::string_view schema, std::string_view topic);

// Serialises the leases of one subscription of one schema: the hash of "tarvok:topic-lease:", the
// schema, 0x1F, the topic, 0x1F, then the subscription name.
std::int64_t topic_lease_lock_key(std::string_view schema, std::string_view topic, std::string_view subscription_name);

// Serialises the migrators of one schema: the hash of "tarvok:migrate:" and the schema name.
std::int64_t migration_lock_key(std::string_view schema);

}  // namespace tarvok

/*
 * Derives 64-bit lock keys by chaining FNV-1a over a purpose prefix and the names involved. Each
 * call continues from the hash passed in, so part order matters. Processes exclude each other only
 * if they compute equal keys, so changing a prefix, separator or order splits them from those
 * still using the old form.
 */
#include "storage/postgres/advisory_keys.hpp"

namespace tarvok {

namespace {

// Keeps neighbouring parts apart: without it, "ab" with "c" would hash the same as "a" with "bc".
constexpr std::string_view kPartSeparator("\x1f", 1);

}  // namespace

std::uint64_t fnv1a64(std::string_view text, std::uint64_t hash) {
  for (const char c : text) {
    // The unsigned cast stops bytes above 0x7f from being sign-extended where char is signed,
    // which would make keys depend on the platform.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::int64_t debounce_lock_key(const std::optional<std::string>& namespace_name, std::string_view debounce_key) {
  std::uint64_t hash = fnv1a64("tarvok:debounce:");
  if (namespace_name) hash = fnv1a64(*namespace_name, hash);
  hash = fnv1a64(kPartSeparator, hash);
  // The cast keeps the bit pattern, so keys may be negative; PostgreSQL advisory locks take a
  // signed 64-bit key.
  return static_cast<std::int64_t>(fnv1a64(debounce_key, hash));
}

std::int64_t topic_append_lock_key(std::string_view schema, std::string_view topic) {
  std::uint64_t hash = fnv1a64(schema, fnv1a64("tarvok:topic-append:"));
  return static_cast<std::int64_t>(fnv1a64(topic, fnv1a64(kPartSeparator, hash)));
}

std::int64_t topic_lease_lock_key(std::string_view schema, std::string_view topic, std::string_view subscription_name) {
  std::uint64_t hash = fnv1a64(schema, fnv1a64("tarvok:topic-lease:"));
  hash = fnv1a64(topic, fnv1a64(kPartSeparator, hash));
  return static_cast<std::int64_t>(fnv1a64(subscription_name, fnv1a64(kPartSeparator, hash)));
}

std::int64_t migration_lock_key(std::string_view schema) {
  return static_cast<std::int64_t>(fnv1a64(schema, fnv1a64("tarvok:migrate:")));
}

}  // namespace tarvok

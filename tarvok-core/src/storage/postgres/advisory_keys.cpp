#include "storage/postgres/advisory_keys.hpp"

namespace tarvok {

std::uint64_t fnv1a64(std::string_view text, std::uint64_t hash) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::int64_t debounce_lock_key(const std::optional<std::string>& namespace_name, std::string_view debounce_key) {
  std::uint64_t hash = fnv1a64("tarvok:debounce:");
  if (namespace_name) hash = fnv1a64(*namespace_name, hash);
  hash = fnv1a64(std::string_view("\x1f", 1), hash);
  return static_cast<std::int64_t>(fnv1a64(debounce_key, hash));
}

std::int64_t migration_lock_key(std::string_view schema) {
  return static_cast<std::int64_t>(fnv1a64(schema, fnv1a64("tarvok:migrate:")));
}

}  // namespace tarvok

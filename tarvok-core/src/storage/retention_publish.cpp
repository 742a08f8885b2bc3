/*
 * Encodes a retention config as JSON and writes it through the storage settings under a key
 * derived from the namespace.
 */
#include "storage/retention_publish.hpp"

#include "storage/storage.hpp"

namespace tarvok {

Result<void> publish_effective_retention(const Storage& storage, const std::optional<std::string>& namespace_name,
                                         const RetentionConfig& config) {
  return storage.set_setting(effective_retention_setting_key(namespace_name), encode_retention_config_json(config));
}

}  // namespace tarvok

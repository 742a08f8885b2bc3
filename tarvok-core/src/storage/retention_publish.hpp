#pragma once
// Publishing the retention windows a scheduler applies, for the queue API to read back.
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "job/retention.hpp"

namespace tarvok {

class Storage;

// Stores `config` as the JSON value of the setting effective_retention_setting_key names
// ("retention:effective:default" without a namespace, "retention:effective:ns:<length>:<namespace>"
// with one), replacing the previous publication; the settings write's error unchanged.
Result<void> publish_effective_retention(const Storage& storage, const std::optional<std::string>& namespace_name,
                                         const RetentionConfig& config);

}  // namespace tarvok

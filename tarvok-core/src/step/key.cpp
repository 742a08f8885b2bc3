/*
 * Checks the names and keys of durable steps and joins them into the one string a step is recorded
 * under. Both builders run validate_step_name first and pass its error on, so neither returns a
 * key whose name part holds a separator.
 */
#include "step/key.hpp"

#include <fmt/format.h>

namespace tarvok {

Result<void> validate_step_name(std::string_view name) {
  if (name.empty()) return std::unexpected(config_error("a step name must not be empty"));
  if (name.size() > kMaxStepNameBytes) {
    return std::unexpected(config_error(fmt::format("step name '{}' is {} bytes, over the {} byte limit",
                                                    shorten_step_key(name), name.size(), kMaxStepNameBytes)));
  }
  // "#" is looked for in the whole name before ":" is.
  for (const char separator : {'#', ':'}) {
    if (name.find(separator) != std::string_view::npos) {
      return std::unexpected(config_error(fmt::format(
          "step name '{}' contains '{}', which separates a name from its key", shorten_step_key(name), separator)));
    }
  }
  return {};
}

Result<std::string> keyed_step_key(std::string_view name, std::string_view key) {
  TRY(validate_step_name(name));
  if (key.empty()) {
    return std::unexpected(config_error(fmt::format(
        "step '{}' was given an empty key; omit the key to number it by occurrence", shorten_step_key(name))));
  }
  if (key.size() > kMaxStepKeyBytes) {
    return std::unexpected(
        config_error(fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit", shorten_step_key(key),
                                 shorten_step_key(name), key.size(), kMaxStepKeyBytes)));
  }
  // The key may itself hold separators: name "a" with key "b:c#d" gives "a:b:c#d", still split at
  // the first one. The longest result is 128 + 1 + 256 = 385 bytes.
  return fmt::format("{}:{}", name, key);
}

Result<std::string> numbered_step_key(std::string_view name, std::uint32_t occurrence) {
  TRY(validate_step_name(name));
  return fmt::format("{}#{}", name, occurrence);
}

}  // namespace tarvok

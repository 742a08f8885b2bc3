#pragma once
// SCAN MATCH patterns built from literal text.
#include <string>
#include <string_view>

namespace tarvok {

// `text` with the glob characters of SCAN MATCH (* ? [ ] \) escaped by a backslash, so a pattern
// built from a prefix matches that prefix literally.
std::string redis_glob_escape(std::string_view text);

}  // namespace tarvok

/*
 * Copies text while putting a backslash before each glob character, so a*b becomes a\*b.
 */
#include "redis_client/glob.hpp"

namespace tarvok {

std::string redis_glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tarvok

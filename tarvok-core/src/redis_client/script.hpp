#pragma once
// A Lua script as the server caches it: its text and the SHA-1 digest by which EVALSHA names it.
#include <string>
#include <string_view>

namespace tarvok {

class RedisScript {
 public:
  explicit RedisScript(std::string text);

  const std::string& text() const { return text_; }
  // Lower-case hexadecimal, 40 characters.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string text_;
  std::string sha1_;
};

// The SHA-1 digest of `data` in lower-case hexadecimal.
std::string sha1_hex(std::string_view data);

}  // namespace tarvok

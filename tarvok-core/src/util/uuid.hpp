#pragma once
// Version-7 UUIDs in the 36-character lower-case 8-4-4-4-12 form. Ids drawn in one process are
// strictly increasing, also within one millisecond, so they sort in creation order.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace tarvok {

using UuidBytes = std::array<std::uint8_t, 16>;
__extension__ typedef unsigned __int128 u128;

class Uuid7Generator {
 public:
  using Clock = std::function<std::int64_t()>;
  using Random = std::function<void(std::span<std::uint8_t>)>;

  // Defaults: now_ms and the operating system's CSPRNG (drawn in blocks, and afresh after a fork);
  // tests inject both.
  Uuid7Generator();
  Uuid7Generator(Clock clock, Random random);

  UuidBytes next_bytes();
  std::string next() { return format_uuid(next_bytes()); }

  static std::string format_uuid(const UuidBytes& bytes);

 private:
  Clock clock_;
  Random random_;
  std::mutex mu_;
  std::int64_t last_ms_ = -1;
  u128 last_rand_ = 0;  // the 74 random bits after the timestamp
};

// A new id from the process-wide generator.
std::string new_uuid_v7();

}  // namespace tarvok

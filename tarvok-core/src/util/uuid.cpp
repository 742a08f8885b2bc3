#include "util/uuid.hpp"

#include <algorithm>
#include <memory>

#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {

constexpr std::int64_t kMaxTimestamp = (std::int64_t{1} << 48) - 1;
constexpr u128 kRandMask = (u128{1} << 74) - 1;

u128 draw_rand(const Uuid7Generator::Random& random) {
  std::array<std::uint8_t, 10> buf{};
  random(buf);
  u128 v = 0;
  for (auto b : buf) v = (v << 8) | b;
  return v & kRandMask;
}

}  // namespace

Uuid7Generator::Uuid7Generator()
    : Uuid7Generator(
          now_ms, [source = std::make_shared<BufferedOsRandom>()](std::span<std::uint8_t> out) { (*source)(out); }) {}

Uuid7Generator::Uuid7Generator(Clock clock, Random random) : clock_(std::move(clock)), random_(std::move(random)) {}

UuidBytes Uuid7Generator::next_bytes() {
  std::int64_t ms = clock_();
  if (ms < 0) ms = 0;
  if (ms > kMaxTimestamp) ms = kMaxTimestamp;

  std::lock_guard lock(mu_);
  u128 rand = 0;
  if (ms > last_ms_) {
    rand = draw_rand(random_);
  } else {
    // Same millisecond, or the clock stepped back: keep the last timestamp and step the random
    // field forward by an unpredictable amount so that order holds and ids stay hard to guess.
    ms = last_ms_;
    std::array<std::uint8_t, 4> step_bytes{};
    random_(step_bytes);
    std::uint32_t step = (std::uint32_t{step_bytes[0]} << 24) | (std::uint32_t{step_bytes[1]} << 16) |
                         (std::uint32_t{step_bytes[2]} << 8) | step_bytes[3];
    rand = last_rand_ + (step >> 1) + 1;
    if (rand > kRandMask) {
      // Field exhausted within this millisecond: borrow the next one.
      ms = last_ms_ < kMaxTimestamp ? last_ms_ + 1 : kMaxTimestamp;
      rand = draw_rand(random_) >> 1;
    }
  }
  last_ms_ = ms;
  last_rand_ = rand;

  UuidBytes out{};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ms) >> (40 - 8 * i));
  const auto rand_a = static_cast<std::uint16_t>(rand >> 62);  // 12 bits
  const auto rand_b = static_cast<std::uint64_t>(rand & ((u128{1} << 62) - 1));
  out[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  out[7] = static_cast<std::uint8_t>(rand_a & 0xff);
  out[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
  for (int i = 9; i < 16; ++i) out[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return out;
}

std::string Uuid7Generator::format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place: one id per job, and a push_back per character was most of its cost.
  std::string s(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    s[at++] = kHex[bytes[i] >> 4];
    s[at++] = kHex[bytes[i] & 0x0f];
  }
  return s;
}

std::string new_uuid_v7() {
  static Uuid7Generator generator;
  return generator.next();
}

}  // namespace tarvok

/*
 * Picks a message id that sorts above the largest one given: the fresh id when it already does,
 * else the largest id read as a 128-bit number and stepped up by one.
 */
#include "storage/sql_common/topic_message_ids.hpp"

#include <array>
#include <cstdint>

#include "util/uuid.hpp"

namespace tarvok {

namespace {

int id_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits are refused, since mixed case would break the match between text order and
  // numeric order.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> uuid_v7_successor(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  u128 value = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = id_hex_value(id[i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<u128>(digit);
  }
  // Layout: 48-bit time | 4-bit version | 12-bit rand_a | 2-bit variant | 62-bit rand_b.
  const u128 one = 1;
  const u128 rand_b_mask = (one << 62) - 1;
  const u128 ts = value >> 80;
  const u128 version = (value >> 76) & 0xF;
  const u128 rand_a = (value >> 64) & 0xFFF;
  const u128 variant = (value >> 62) & 0x3;
  // Version and variant are cut out so that rand_a and rand_b form one 74-bit counter; a rand_b of
  // all ones carries into rand_a.
  u128 counter = ((rand_a << 62) | (value & rand_b_mask)) + 1;
  u128 time = ts;
  if (counter >> 74) {  // the random bits overflowed: the next millisecond, counter 0
    counter = 0;
    time = (ts + 1) & ((one << 48) - 1);
  }
  const u128 next =
      (time << 80) | (version << 76) | ((counter >> 62) << 64) | (variant << 62) | (counter & rand_b_mask);
  UuidBytes bytes{};
  // Byte 0 takes the highest bits: i = 15 shifts by 0, i = 0 by 120.
  for (int i = 15; i >= 0; --i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(next >> ((15 - i) * 8));
  return Uuid7Generator::format_uuid(bytes);
}

std::string next_topic_message_id(std::string fresh, const std::optional<std::string>& largest) {
  if (!largest || fresh > *largest) return fresh;
  if (auto next = uuid_v7_successor(*largest)) return std::move(*next);
  return fresh;
}

}  // namespace tarvok

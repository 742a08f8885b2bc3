#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/forked_child.hpp"

namespace tarvok {
namespace {

bool is_v7_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '7' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// A generator over a settable clock and a fixed byte pattern, so that the test controls both.
struct Fixture {
  std::int64_t ms = 0;
  std::uint8_t fill = 0;
  Uuid7Generator gen{[this] { return ms; },
                     [this](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), fill); }};
};

TEST(Uuid7, TextFormVersionAndVariant) {
  struct Case {
    std::int64_t ms;
    std::uint8_t fill;
    const char* want;
  };
  const Case cases[] = {
      {0, 0x00, "00000000-0000-7000-8000-000000000000"},
      {0x0123456789ab, 0xff, "01234567-89ab-7fff-bfff-ffffffffffff"},
      {-5, 0x00, "00000000-0000-7000-8000-000000000000"},                     // pre-epoch clamps to 0
      {std::int64_t{1} << 50, 0x00, "ffffffff-ffff-7000-8000-000000000000"},  // beyond 48 bits clamps
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ms = c.ms;
    f.fill = c.fill;
    EXPECT_EQ(f.gen.next(), c.want);
  }
}

TEST(Uuid7, StrictlyIncreasingWithinAndAcrossMilliseconds) {
  Fixture f;
  f.ms = 1000;
  f.fill = 0x5a;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(f.gen.next());  // same millisecond
  f.ms = 1001;
  ids.push_back(f.gen.next());
  f.ms = 900;  // clock steps back
  for (int i = 0; i < 5; ++i) ids.push_back(f.gen.next());
  f.ms = 5000;
  ids.push_back(f.gen.next());
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << "at " << i;
  for (const auto& id : ids) EXPECT_TRUE(is_v7_text(id)) << id;
}

TEST(Uuid7, ExhaustedRandomFieldBorrowsNextMillisecond) {
  Fixture f;
  f.ms = 77;
  f.fill = 0xff;  // random field starts at its maximum
  const auto first = f.gen.next();
  const auto second = f.gen.next();
  EXPECT_LT(first, second);
  EXPECT_EQ(second.substr(0, 13), "00000000-004e");  // 78 ms
  EXPECT_TRUE(is_v7_text(second));
}

TEST(Uuid7, ProcessGeneratorIsOrderedAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(new_uuid_v7());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_TRUE(is_v7_text(*all.begin()));
}

// The random bits of a generator's ids are drawn ahead in blocks; a forked child must not reuse
// the block it inherited, or parent and child would hand out the same ids.
TEST(Uuid7, ForkedChildDoesNotRepeatItsParentsIds) {
  Uuid7Generator gen;
  (void)gen.next();  // the parent now holds drawn-ahead bytes
  const auto from_child = testing::output_of_child([&] {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += gen.next();
    return ids;
  });
  ASSERT_TRUE(from_child);
  std::string parent;
  for (int i = 0; i < 4; ++i) parent += gen.next();
  ASSERT_EQ(from_child->size(), parent.size());
  // Compare the random parts only (after the 48-bit time and the version digit): the clock may
  // differ between the two, the drawn bytes must.
  for (std::size_t at = 0; at < parent.size(); at += 36) {
    EXPECT_NE(parent.substr(at + 15, 21), from_child->substr(at + 15, 21)) << parent.substr(at, 36);
  }
}

}  // namespace
}  // namespace tarvok

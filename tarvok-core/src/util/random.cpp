#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvok {

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("tarvok: getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t os_random_u64() {
  std::uint64_t v = 0;
  os_random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

std::int64_t new_claim_epoch() {
  return static_cast<std::int64_t>(os_random_u64() >> 1);
}

std::vector<std::int64_t> new_claim_epochs(std::size_t n) {
  std::vector<std::uint64_t> bits(n);
  os_random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bits.data()), n * sizeof(std::uint64_t)));
  std::vector<std::int64_t> epochs;
  epochs.reserve(n);
  for (const std::uint64_t b : bits) epochs.push_back(static_cast<std::int64_t>(b >> 1));
  return epochs;
}

namespace {

// xoshiro256**, seeded once per thread from the CSPRNG.
struct FastRng {
  std::uint64_t s[4];
  FastRng() {
    do {
      os_random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s), sizeof s));
    } while ((s[0] | s[1] | s[2] | s[3]) == 0);
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local FastRng t_rng;

}  // namespace

std::uint64_t fast_random_u64() {
  return t_rng.next();
}

double fast_random_unit() {
  return static_cast<double>(fast_random_u64() >> 11) * 0x1.0p-53;
}

}  // namespace tarvok

/*
 * Draws random bytes from the kernel and builds the engine's random numbers on them. Claim epochs
 * go through a per-thread 512-byte block that is refilled when used up or after a fork. The fast
 * generator takes only its seed from the kernel and then runs on per-thread state, so neither path
 * needs a lock.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/process.hpp"

namespace tarvok {

void os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes, so the same range is asked for
      // again.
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

BufferedOsRandom::BufferedOsRandom() : generation_(fork_generation()) {}

void BufferedOsRandom::operator()(std::span<std::uint8_t> out) {
  // A child never hands out bytes its parent also has.
  const std::uint64_t generation = fork_generation();
  if (generation != generation_) {
    generation_ = generation;
    // Marks the whole block as spent, which makes the loop below refill it before copying
    // anything.
    used_ = block_.size();
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (used_ == block_.size()) {
      os_random_bytes(block_);
      used_ = 0;
    }
    // A request may span blocks: 600 bytes from a full block take 512, then 88 from the next one.
    const std::size_t n = std::min(out.size() - done, block_.size() - used_);
    std::memcpy(out.data() + done, block_.data() + used_, n);
    // Bytes handed out are not kept.
    std::memset(block_.data() + used_, 0, n);
    used_ += n;
    done += n;
  }
}

namespace {

// Claim passes draw their epochs inside the write transaction: a system call each would be paid
// while every other writer of the process waits.
thread_local BufferedOsRandom t_epoch_random;

std::int64_t epoch_of(std::uint64_t bits) {
  // Dropping one bit leaves 63, so the cast can never give a negative number.
  return static_cast<std::int64_t>(bits >> 1);
}

}  // namespace

std::int64_t new_claim_epoch() {
  std::uint64_t bits = 0;
  t_epoch_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
  return epoch_of(bits);
}

std::vector<std::int64_t> new_claim_epochs(std::size_t n) {
  std::vector<std::uint64_t> bits(n);
  // One draw covers all `n` values, so the fork check runs once for the batch.
  t_epoch_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bits.data()), n * sizeof(std::uint64_t)));
  std::vector<std::int64_t> epochs;
  epochs.reserve(n);
  for (const std::uint64_t b : bits) epochs.push_back(epoch_of(b));
  return epochs;
}

namespace {

// xoshiro256**, seeded once per thread from the CSPRNG.
struct FastRng {
  std::uint64_t s[4];
  FastRng() {
    // From an all-zero state xoshiro would return zero for ever, so such a seed is drawn again.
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
  // The top 53 bits fit a double exactly; the largest result is 1 - 2^-53, so 1.0 is never
  // reached.
  return static_cast<double>(fast_random_u64() >> 11) * 0x1.0p-53;
}

}  // namespace tarvok

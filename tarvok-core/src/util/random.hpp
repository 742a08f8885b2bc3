#pragma once
// Two sources of randomness: the operating system's CSPRNG for every value that must be
// unpredictable (ids, claim epochs, lock owners), and a fast per-thread generator for jitter only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvok {

// Fills `out` from getrandom(2). Aborts the process if the kernel refuses: an id or epoch built
// from anything weaker would be a silent correctness fault.
void os_random_bytes(std::span<std::uint8_t> out);
std::uint64_t os_random_u64();

// The operating system's CSPRNG drawn a block at a time instead of one getrandom(2) per value. Not
// thread-safe: one per thread, or used under its owner's lock. Bytes handed out are not kept, and
// a child made by fork() drops the block it inherited and draws afresh, so parent and child never
// hand out the same bytes.
class BufferedOsRandom {
 public:
  BufferedOsRandom();
  void operator()(std::span<std::uint8_t> out);

 private:
  std::array<std::uint8_t, 512> block_{};
  std::size_t used_ = block_.size();
  std::uint64_t generation_;
};

// A fresh execution-claim epoch: 63 random bits of the CSPRNG, never negative. Drawn from a
// per-thread BufferedOsRandom, so a claim pass makes no system call for its epochs.
std::int64_t new_claim_epoch();
// `n` fresh epochs as new_claim_epoch gives them.
std::vector<std::int64_t> new_claim_epochs(std::size_t n);

// Fast, non-cryptographic, per-thread: back-off jitter and sampling only.
std::uint64_t fast_random_u64();
// Uniform double in [0, 1).
double fast_random_unit();

}  // namespace tarvok

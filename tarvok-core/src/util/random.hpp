#pragma once
// Two sources of randomness: the operating system's CSPRNG for every value that must be
// unpredictable (ids, claim epochs, lock owners), and a fast per-thread generator for jitter only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvok {

// Fills `out` from getrandom(2). Aborts the process if the kernel refuses: an id or epoch built
// from anything weaker would be a silent correctness fault.
void os_random_bytes(std::span<std::uint8_t> out);
std::uint64_t os_random_u64();
// A fresh execution-claim epoch: 63 random bits, never negative.
std::int64_t new_claim_epoch();
// `n` fresh epochs as new_claim_epoch gives them, read from the kernel in one call.
std::vector<std::int64_t> new_claim_epochs(std::size_t n);

// Fast, non-cryptographic, per-thread: back-off jitter and sampling only.
std::uint64_t fast_random_u64();
// Uniform double in [0, 1).
double fast_random_unit();

}  // namespace tarvok

#pragma once
// Who the calling process is, read without a system call. Both values are kept in memory and
// refreshed in every child by fork() (a pthread_atfork handler), so a child made by fork() never
// reads its parent's; a child made by a raw clone(2) is not seen.
#include <cstdint>

namespace tarvok {

// The id of the calling process (getpid).
std::int32_t current_process_id();

// Bumped in every child after fork(): a value that differs from one read earlier in this
// process's ancestry means the reader is a child of the process that read it.
std::uint64_t fork_generation();

}  // namespace tarvok

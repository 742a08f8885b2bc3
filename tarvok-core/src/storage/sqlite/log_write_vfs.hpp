#pragma once
// A VFS over SQLite's default one that gives each commit's write-ahead-log frames to the kernel in
// one write, where the default VFS makes two system calls a frame (its header, then its page).
//
// Guarantees: the log holds the same bytes at the same offsets, synced at the same moments, and
// every lock is the default VFS's own, so the stored format, durability and what other processes
// see are unchanged. Frames are held back only while their write transaction is open and
// uncommitted: a commit frame's write returns only once every frame before it is written (its
// error is the commit's), so a frame is in the file before any reader can be shown it; the log
// is written out before any read, sync, size or truncation of it; and frames of a transaction that
// ends without committing are dropped when its write lock is released, never written over frames
// another connection has committed since. Files other than a database's log are the default
// VFS's own.
#include "storage/sqlite/backend_only.hpp"

namespace tarvok {

// The VFS's name, registered (not as the default) on the first call; null when it could not be,
// and connections then open with SQLite's default VFS.
const char* sqlite_log_batching_vfs();

}  // namespace tarvok

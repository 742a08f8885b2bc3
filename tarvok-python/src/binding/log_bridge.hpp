#pragma once
// The bridge from the engine's log records to Python's `logging`. Engine threads may log while
// holding storage locks or pool connections, so a record is only queued (never waiting for the
// interpreter lock); one forwarding thread, started when the bridge is installed, hands the
// records to the Python logger named by the target with "::" replaced by ".", when that logger is
// enabled for the record's level at the time it is handed over (levels set in Python apply from
// then on). A target and level that Python refused are not even built (log_enabled answers false)
// until Python's logging changes a level (setLevel, logging.disable) or a second has passed.
#include "binding/error.hpp"

namespace tarvok::py {

// Installs the bridge as the process's log sink (records of level Debug and above). When a sink is
// already installed the new bridge is dropped and this still succeeds. Fails only when `logging`
// cannot be imported. The caller holds Python.
PyResult<void> install_log_bridge();

// Waits until every record logged before the call has been handed to Python (or the bridge has
// stopped). Does nothing when no bridge is installed. The caller holds Python; the lock is released
// while waiting.
void flush_log_bridge();

}  // namespace tarvok::py

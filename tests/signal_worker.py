"""A worker whose SIGINT raises KeyboardInterrupt out of run_worker (no package handlers).

    python signal_worker.py DB READY_FILE

Writes READY_FILE once its one plain thread holds a job, then waits; after the interrupt it prints
the job counts by status as JSON and exits without waiting for the abandoned runtime.
"""

import json
import os
import signal
import sqlite3
import sys
import time

from tarvok import _tarvok


def main():
    db, ready = sys.argv[1:3]
    # A shell that starts its jobs in the background hands them SIGINT ignored, and Python then
    # installs no handler for it: this worker's interrupt must raise whoever started it.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def hold():
        open(ready, "w").close()
        time.sleep(3600)

    queue = _tarvok.ZeRezur(db, workers=1)
    try:
        queue.run_worker({"hold": hold}, [], worker_id="interrupted")
    except KeyboardInterrupt:
        time.sleep(1.0)  # anything the scheduler would still claim would show up by now
        with sqlite3.connect(db) as conn:
            counts = dict(conn.execute("SELECT status, COUNT(*) FROM jobs GROUP BY status").fetchall())
        print(json.dumps({"interrupted": True, "counts": counts}), flush=True)
        os._exit(0)
    os._exit(1)


if __name__ == "__main__":
    main()

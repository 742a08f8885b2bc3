"""A worker in its own process, for the interrupt cases.

    python signal_worker.py DB READY_FILE [package]

Writes READY_FILE once its one plain thread holds a job, then waits. Without `package` its SIGINT
raises KeyboardInterrupt out of ZeRezur.run_worker (no package handlers); with it the worker runs
under tarvok.worker.run_worker and its handlers (the first Ctrl-C drains, the second stops now).
After the interrupt it prints the job counts by status as JSON and exits without waiting for the
abandoned runtime.
"""

import json
import os
import signal
import sqlite3
import sys
import time

from tarvok import _tarvok
from tarvok.worker import run_worker


def main():
    db, ready = sys.argv[1:3]
    package = sys.argv[3:] == ["package"]
    # A shell that starts its jobs in the background hands them SIGINT ignored, and Python then
    # installs no handler for it: this worker's interrupt must raise whoever started it.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def hold():
        open(ready, "w").close()
        time.sleep(3600)

    queue = _tarvok.ZeRezur(db, workers=1)
    try:
        if package:
            run_worker(queue, {"hold": hold}, worker_id="interrupted")
        else:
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

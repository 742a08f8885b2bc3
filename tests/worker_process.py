"""A worker in its own process, for the crash and multi-worker tests.

    python worker_process.py STORE LOG WORKER_ID

STORE is a location of store_helpers.open_location: a SQLite file, "postgres:<schema>" or
"redis:<key prefix>".

Every executed task appends one line "<event> <job id> <pid>" to LOG and returns the worker's pid,
so the stored result names the run that completed the job. The task "record" sleeps for its
optional argument in seconds; "hold" sleeps for its argument, or for good when TARVOK_TEST_HANG=1.
SIGTERM stops the worker cleanly.
"""

import os
import sys
import time

from store_helpers import open_location
from tarvok.context import current_job
from tarvok.worker import run_worker


def main():
    store, log_path, worker_id = sys.argv[1:4]
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def note(event):
        os.write(log, f"{event} {current_job().id} {os.getpid()}\n".encode())

    def record(seconds=0):
        time.sleep(seconds)
        note("done")
        return os.getpid()

    def hold(seconds):
        note("start")
        time.sleep(3600 if os.environ.get("TARVOK_TEST_HANG") == "1" else seconds)
        note("done")
        return os.getpid()

    queue = open_location(store, workers=2, scheduler_reap_interval=5)
    run_worker(queue, {"record": record, "hold": hold}, worker_id=worker_id)


if __name__ == "__main__":
    main()

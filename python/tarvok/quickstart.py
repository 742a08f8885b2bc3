"""The quickstart: a thousand jobs through one worker.

Enqueues 1,000 jobs of a small task on the embedded database ``.tarvok/tarvok.db`` (or on the
PostgreSQL or Redis store it is given), runs a worker until all of them are settled while a
progress line counts them, and prints a summary. Every 50th job fails its first attempt on
purpose, so the summary shows retries too.
"""

import os
import sys
import threading
import time
from collections.abc import Iterable
from typing import Any
from urllib.parse import urlsplit

from tarvok import _tarvok
from tarvok.context import QueueRef, current_job, encode_payload, install_queue_ref
from tarvok.events import EventType
from tarvok.worker import run_worker

DB_PATH = os.path.join(".tarvok", "tarvok.db")
BACKENDS = ("sqlite", "postgres", "redis")
PG_SCHEMA = "tarvok"
JOBS = 1000
TASK = "tarvok.quickstart.square"


class _Tally:
    def __init__(self, ids: Iterable[str]) -> None:
        self.ids = set(ids)
        self.lock = threading.Lock()
        self.completed = self.failed = self.retried = self.dead = 0

    def settled(self) -> int:
        with self.lock:
            return self.completed + self.dead


def shown(url: str) -> str:
    """A store URL as printed: without its password."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    host = parts.netloc.rpartition("@")[2]
    return parts._replace(netloc=f"{parts.username}:***@{host}").geturl()


def open_queue(backend: str, url: str, schema: str) -> Any:
    if backend == "sqlite":
        # The queue opens the database file but never creates its folder.
        os.makedirs(os.path.dirname(url) or ".", exist_ok=True)
        return _tarvok.ZeRezur(url)
    if backend == "postgres":
        return _tarvok.ZeRezur(backend=backend, db_url=url, schema=schema)
    return _tarvok.ZeRezur(backend=backend, db_url=url)


def main(jobs: int = JOBS, backend: str = "sqlite", url: str = DB_PATH, schema: str = PG_SCHEMA) -> int:
    where = url if backend == "sqlite" else shown(url)
    try:
        queue = open_queue(backend, url, schema)
    except (RuntimeError, ValueError) as exc:
        # The core's message already leaves credentials out of the URL.
        print(f"[tarvok] cannot open the {backend} store at {where}: {exc}", file=sys.stderr)
        return 2
    tally = _Tally(())

    def square(n: int) -> int:
        job = current_job()
        if n % 50 == 0 and job.retry_count == 0:
            with tally.lock:
                tally.failed += 1
            raise RuntimeError(f"job {n} fails its first attempt on purpose")
        if job.id in tally.ids:
            with tally.lock:
                tally.completed += 1
        return n * n

    def on_event(kind: Any, payload: dict[str, Any]) -> None:
        if payload.get("job_id") not in tally.ids:
            return
        with tally.lock:
            if kind == EventType.JOB_RETRYING:
                tally.retried += 1
            elif kind == EventType.JOB_DEAD:
                tally.dead += 1

    ref = QueueRef()
    ref.on_event(on_event)
    install_queue_ref(ref)

    started = time.monotonic()
    enqueued = queue.enqueue_batch([TASK] * jobs, [encode_payload((n,)) for n in range(jobs)])
    tally.ids = {job.id for job in enqueued}
    print(f"[tarvok] enqueued {jobs} jobs of {TASK} in {where}")

    def progress() -> None:
        while True:
            done = tally.settled()
            sys.stdout.write(f"\r[tarvok] progress: {done}/{jobs} settled")
            sys.stdout.flush()
            if done >= jobs:
                queue.request_shutdown()
                return
            time.sleep(0.2)

    watcher = threading.Thread(target=progress, name="tarvok-progress", daemon=True)
    watcher.start()
    run_worker(queue, {TASK: square}, [_tarvok.PyTaskConfig(TASK, max_retries=2, retry_backoff=0.0)])
    elapsed = time.monotonic() - started
    watcher.join(timeout=1)
    print()
    rate = tally.settled() / elapsed if elapsed > 0 else 0.0
    print(
        f"[tarvok] summary: completed {tally.completed}, failed {tally.failed}, retried {tally.retried}, "
        f"dead {tally.dead}, elapsed {elapsed:.2f}s, {rate:.0f} jobs/s"
    )
    install_queue_ref(None)
    return 0 if tally.settled() >= jobs else 1


if __name__ == "__main__":
    sys.exit(main())

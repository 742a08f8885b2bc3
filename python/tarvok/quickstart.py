"""The quickstart: a thousand jobs through one worker.

Enqueues 1,000 jobs of a small task on the embedded database ``.tarvok/tarvok.db`` (or on the
PostgreSQL or Redis store it is given), runs a worker until all of them are settled while a
progress line counts them, and prints a summary and the commands to try next. Every 50th job
fails its first attempt on purpose, so the summary shows retries too; each such failure prints one
line, with its traceback only when ``verbose``.
"""

import logging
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


ON_PURPOSE = "fails its first attempt on purpose"
# The worker's log of a failed attempt: "[tarvok] Task NAME[ID] failed: " and the traceback.
WORKER_LOGGER = "_tarvok.py_worker"
NEXT_STEPS = (
    (".venv/bin/python -m tarvok -v", "the same run, with the on-purpose failures' tracebacks"),
    (".venv/bin/python bench/bench_worker.py", "the sustained rates on this machine (README, \"Speed\")"),
    ("scripts/test.sh", "builds everything and runs every test"),
)


class _Tally:
    def __init__(self, ids: Iterable[str]) -> None:
        self.ids = set(ids)
        self.lock = threading.Lock()
        self.completed = self.failed = self.retried = self.dead = 0
        self.first_done: float | None = None
        self.last_done: float | None = None

    def settled(self) -> int:
        with self.lock:
            return self.completed + self.dead


class _Console:
    """stdout shared by the progress line and the worker's failure lines: on a terminal the
    progress line is redrawn in place and a failure line first clears it."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.on_terminal = sys.stdout.isatty()
        self.shown_progress = ""

    def progress(self, text: str) -> None:
        with self.lock:
            if self.on_terminal:
                sys.stdout.write(f"\r{text}")
            elif text != self.shown_progress:
                sys.stdout.write(f"{text}\n")
            self.shown_progress = text
            sys.stdout.flush()

    def line(self, text: str) -> None:
        with self.lock:
            if self.on_terminal and self.shown_progress:
                sys.stdout.write("\r\033[K")
            sys.stdout.write(f"{text}\n")
            if self.on_terminal and self.shown_progress:
                sys.stdout.write(f"\r{self.shown_progress}")
            sys.stdout.flush()

    def end_progress(self) -> None:
        with self.lock:
            if self.on_terminal and self.shown_progress:
                sys.stdout.write("\n")
                sys.stdout.flush()


class _FailureLines(logging.Handler):
    """Prints the worker's failure records: one line for an on-purpose failure (its message's
    first line and the exception's line), the whole record otherwise or when ``verbose``."""

    def __init__(self, console: _Console, verbose: bool) -> None:
        super().__init__(logging.WARNING)
        self.console, self.verbose = console, verbose

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        lines = text.splitlines()
        if not self.verbose and ON_PURPOSE in lines[-1]:
            head = lines[0].partition(" failed: ")[0]
            text = f"{head} failed: {lines[-1]} (to be retried)"
        self.console.line(text)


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


def explain_rate(tally: _Tally, jobs: int, elapsed: float) -> str:
    """Why a short run's rate is not the sustained one: what the jobs themselves took."""
    if tally.first_done is None or tally.last_done is None or tally.last_done <= tally.first_done:
        return "[tarvok] a short run: its rate is mostly the fixed cost of starting and draining the worker"
    running = tally.last_done - tally.first_done
    return (
        f"[tarvok] a short run: between the first and the last job the worker settled "
        f"{(jobs - 1) / running:.0f} jobs/s; the other {elapsed - running:.2f}s of {elapsed:.2f}s went to "
        f"enqueueing, starting the worker and draining it"
    )


def main(
    jobs: int = JOBS, backend: str = "sqlite", url: str = DB_PATH, schema: str = PG_SCHEMA, verbose: bool = False
) -> int:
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
            raise RuntimeError(f"job {n} {ON_PURPOSE}")
        if job.id in tally.ids:
            with tally.lock:
                tally.completed += 1
                tally.last_done = time.monotonic()
                if tally.first_done is None:
                    tally.first_done = tally.last_done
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

    console = _Console()

    def progress() -> None:
        while True:
            done = tally.settled()
            console.progress(f"[tarvok] progress: {done}/{jobs} settled")
            if done >= jobs:
                queue.request_shutdown()
                return
            time.sleep(0.2)

    # The handler stays after the run: the log bridge hands records over on a thread of its own,
    # so the last of them may arrive after the worker has stopped.
    worker_log = logging.getLogger(WORKER_LOGGER)
    for earlier in [h for h in worker_log.handlers if isinstance(h, _FailureLines)]:
        worker_log.removeHandler(earlier)
    worker_log.addHandler(_FailureLines(console, verbose))
    worker_log.propagate = False
    watcher = threading.Thread(target=progress, name="tarvok-progress", daemon=True)
    watcher.start()
    try:
        run_worker(queue, {TASK: square}, [_tarvok.PyTaskConfig(TASK, max_retries=2, retry_backoff=0.0)])
    finally:
        install_queue_ref(None)
    elapsed = time.monotonic() - started
    watcher.join(timeout=1)
    console.end_progress()
    rate = tally.settled() / elapsed if elapsed > 0 else 0.0
    print(
        f"[tarvok] summary: completed {tally.completed}, failed {tally.failed}, retried {tally.retried}, "
        f"dead {tally.dead}, elapsed {elapsed:.2f}s, {rate:.0f} jobs/s"
    )
    print(explain_rate(tally, jobs, elapsed))
    print("[tarvok] next:")
    width = max(len(command) for command, _ in NEXT_STEPS)
    for command, what in NEXT_STEPS:
        print(f"  {command:<{width}}  # {what}")
    return 0 if tally.settled() >= jobs else 1


if __name__ == "__main__":
    sys.exit(main())

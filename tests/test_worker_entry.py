"""What the package's worker entry tells the application: engine records through `logging`, a full
disk that it waits out, and the error of a store beyond repair."""

import errno
import os
import sqlite3
import subprocess
import sys
import textwrap
from contextlib import closing

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload
from tarvok.worker import run_worker

from admin_helpers import engine_log
from worker_helpers import ThreadWorker, wait_for


def test_the_entry_routes_engine_records_into_logging_without_adding_a_handler():
    # A fresh interpreter: nothing has installed the bridge before the entry does.
    script = textwrap.dedent(
        """
        import logging, sys, tempfile, threading
        from tarvok import _tarvok
        from tarvok.context import encode_payload
        from tarvok.worker import run_worker

        seen = threading.Event()
        class Capture(logging.Handler):
            def emit(self, record):
                if record.getMessage().endswith("received"):
                    seen.set()
        logger = logging.getLogger("_tarvok")
        logger.setLevel(logging.INFO)
        logger.addHandler(Capture())
        before = {name: list(logging.getLogger(name).handlers) for name in ("", "_tarvok", "tarvok_core")}

        q = _tarvok.ZeRezur(tempfile.mkdtemp() + "/q.db")
        q.enqueue("t", encode_payload((), {}))
        outcome = []
        def task():
            # The engine logged "received" before the task began; the bridge hands it on.
            outcome.append(seen.wait(20))
            q.request_shutdown()
        run_worker(q, {"t": task}, handle_signals=False)
        after = {name: list(logging.getLogger(name).handlers) for name in before}
        print(outcome, after == before)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[True]", "True"]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs, where this process may mount one."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    point = tmp_path / "small"
    point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(point)], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield point
    finally:
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


def fill_up(folder):
    """Writes a file until the file system has no room left."""
    block = b"\0" * 4096
    with open(folder / "filler", "wb", buffering=0) as filler:
        while True:
            try:
                filler.write(block)
            except OSError as exc:
                assert exc.errno == errno.ENOSPC
                return


def test_a_worker_on_a_full_disk_waits_and_runs_the_jobs_once_there_is_room(small_disk):
    q = _tarvok.ZeRezur(str(small_disk / "q.db"))
    jobs = [q.enqueue("t", encode_payload((), {})) for _ in range(3)]
    fill_up(small_disk)
    ran = []
    # The worker registers before it claims: on a full disk its registration is what fails first,
    # and it claims nothing until it has registered.
    with engine_log("tarvok_core.scheduler") as (loop_records, _), engine_log("_tarvok.py_queue.worker") as (
        worker_records,
        _,
    ):
        with ThreadWorker(q, {"t": lambda: ran.append(1)}) as worker:
            wait_for(lambda: any("database or disk is full" in r.getMessage() for r in worker_records + loop_records),
                     what="the failing registration or claim reported")
            assert worker.thread.is_alive(), "the worker ended on a full disk"
            assert ran == []
            os.remove(small_disk / "filler")
            wait_for(lambda: [q.get_job(j.id).status for j in jobs] == ["complete"] * 3, what="the jobs run")
    assert ran == [1, 1, 1]
    assert any(
        "storage answers again" in r.getMessage() or "registered after" in r.getMessage()
        for r in worker_records + loop_records
    )


def damage(path):
    """Points the jobs table at a page past the end of the file, as a damaged file would; the new
    schema version makes every open connection read it."""
    with closing(sqlite3.connect(path)) as conn:
        version = conn.execute("PRAGMA schema_version").fetchone()[0]
        conn.execute("PRAGMA writable_schema = ON")
        conn.execute("UPDATE sqlite_master SET rootpage = 99999 WHERE name = 'jobs'")
        conn.execute(f"PRAGMA schema_version = {version + 1}")
        conn.commit()


def test_a_worker_whose_store_is_damaged_raises_its_error(tmp_path):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"))
    q.enqueue("t", encode_payload((), {}))
    damage(str(tmp_path / "q.db"))
    with pytest.raises(RuntimeError, match=r"malformed database schema \(jobs\)"):
        run_worker(q, {"t": lambda: None}, handle_signals=False)

"""What the package's worker entry tells the application: engine records through `logging`, and the
error of a storage that stopped answering."""

import errno
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload
from tarvok.worker import run_worker

from worker_helpers import WAIT_S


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


def test_a_worker_whose_disk_is_full_raises_the_storage_error(small_disk):
    q = _tarvok.ZeRezur(str(small_disk / "q.db"))
    jobs = [q.enqueue("t", encode_payload((), {})) for _ in range(3)]
    fill_up(small_disk)
    ran, raised = [], []

    def body():
        try:
            run_worker(q, {"t": lambda: ran.append(1)}, handle_signals=False)
        except BaseException as exc:  # noqa: BLE001 - what the test looks at
            raised.append(exc)

    worker = threading.Thread(target=body, name="test-worker", daemon=True)
    worker.start()
    worker.join(WAIT_S)
    if worker.is_alive():
        q.request_shutdown()
        worker.join(WAIT_S)
        pytest.fail("the worker kept running on a full disk")
    assert ran == []
    assert len(raised) == 1 and type(raised[0]) is RuntimeError, raised
    assert "database or disk is full" in str(raised[0])
    # Nothing was claimed: every job is still there to run once the disk has room.
    assert [q.get_job(j.id).status for j in jobs] == ["pending"] * 3

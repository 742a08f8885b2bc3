"""A worker in its own process interrupted in its loop. The multi-process cases that run on every
backend are in test_conformance_processes.py."""

import signal
import subprocess
import sys
from pathlib import Path

from tarvok import _tarvok
from tarvok.context import encode_payload

from worker_helpers import wait_for

SCRIPT = Path(__file__).with_name("signal_worker.py")


def test_an_interrupt_raised_in_the_worker_loop_claims_nothing_more(tmp_path):
    import json

    db, ready = str(tmp_path / "q.db"), tmp_path / "ready"
    q = _tarvok.ZeRezur(db)
    q.enqueue_batch(["hold"] * 20, [encode_payload()] * 20)
    proc = subprocess.Popen([sys.executable, str(SCRIPT), db, str(ready)], stdout=subprocess.PIPE, text=True)
    try:
        wait_for(ready.exists, timeout=30, what="the first job to start")
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    report = json.loads(out.strip().splitlines()[-1])
    # One job was running in the one thread; the jobs handed to the stopped pool went back.
    assert report["counts"] == {"0": 19, "1": 1}  # by status: Pending 19, Running 1

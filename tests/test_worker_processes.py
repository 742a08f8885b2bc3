"""A worker in its own process interrupted in its loop. The multi-process cases that run on every
backend are in test_conformance_processes.py."""

import signal
import subprocess
import sys
import threading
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
    # The jobs handed to the stopped pool went back, and so did the one running in the one thread.
    assert report["counts"] == {"0": 20}  # by status: Pending 20


def test_ctrl_c_drains_and_a_second_ctrl_c_stops_at_once_with_the_running_job_back_to_pending(tmp_path):
    import json

    db, ready = str(tmp_path / "q.db"), tmp_path / "ready"
    q = _tarvok.ZeRezur(db)
    q.enqueue("hold", encode_payload())
    proc = subprocess.Popen(
        [sys.executable, str(SCRIPT), db, str(ready), "package"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True,
    )
    err = []
    reader = threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)
    reader.start()
    try:
        wait_for(ready.exists, timeout=30, what="the job to start")
        proc.send_signal(signal.SIGINT)
        # The first one drains and says how to stop at once; the held job keeps the drain going.
        wait_for(lambda: any("[tarvok] draining 1 job(s): stop asked by SIGINT; Ctrl-C again to stop now" in line
                             for line in err),
                 what="the drain line")
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        out = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
    report = json.loads(out.strip().splitlines()[-1])
    assert report["counts"] == {"0": 1}  # by status: Pending 1

"""Processes that end while a worker runs: whichever way the main thread ends the process (and
whatever storage does meanwhile), it exits cleanly, and the job the worker held goes back to
pending when storage answers."""

import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from worker_helpers import wait_for

SCRIPT = Path(__file__).with_name("exit_worker.py")
TRIES = 3  # the abort this guards against came in some tries only


def run_exit_worker(location, how, pool, ready, queue="default", timeout=60):
    env = {**os.environ, "EXIT_WORKER_READY": str(ready),
           "PYTHONPATH": os.pathsep.join([str(SCRIPT.parent), os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, str(SCRIPT), location, how, pool, queue], env=env, capture_output=True,
                          text=True, timeout=timeout)


def exits_cleanly(done):
    problems = [marker for marker in ("terminate called", "Fatal Python error", "Aborted", "core dumped")
                if marker in done.stderr]
    return done.returncode == 0 and not problems


CASES = [(backend, how, "threads") for backend in ("sqlite", "postgres", "redis")
         for how in ("return", "sys.exit", "shutdown")]
CASES += [("sqlite", "return", "async"), ("redis", "shutdown", "async"), ("sqlite", "return", "prefork"),
          ("postgres", "shutdown", "prefork")]


@pytest.mark.parametrize("backend, how, pool", CASES, ids=["-".join(c) for c in CASES])
def test_a_process_that_exits_while_its_worker_runs_exits_cleanly_and_hands_the_job_back(stores, tmp_path,
                                                                                          backend, how, pool):
    store = stores(backend)
    q = store.open()
    # The tries run side by side, each with a job of its own on a queue of its own.
    jobs = [q.enqueue("hold", encode_payload(), queue=f"exit{n}").id for n in range(TRIES)]
    with ThreadPoolExecutor(TRIES) as pool_of_tries:
        dones = list(pool_of_tries.map(
            lambda n: run_exit_worker(store.location, how, pool, tmp_path / f"ready-{n}", queue=f"exit{n}"),
            range(TRIES)))
    for n, done in enumerate(dones):
        assert exits_cleanly(done), f"try {n}: exit status {done.returncode}; stderr:\n{done.stderr[-3000:]}"
    # Each exit handed its held job back and left the registry.
    assert [q.get_job(j).status for j in jobs] == ["pending"] * TRIES, "\n".join(d.stderr[-1500:] for d in dones)
    assert q.list_workers() == []


@pytest.mark.parametrize("kind", ["redis", "postgres"])
def test_a_second_ctrl_c_while_storage_is_frozen_ends_the_process_at_once(request, tmp_path, kind):
    server = request.getfixturevalue(f"private_{kind}")
    if kind == "redis":
        q = _tarvok.ZeRezur(backend="redis", db_url=server.url)
    else:
        q = _tarvok.ZeRezur(backend="postgres", db_url=server.url, schema="outage")
    job = q.enqueue("hold", encode_payload())
    ready = tmp_path / "ready"
    env = {**os.environ, "EXIT_WORKER_READY": str(ready),
           "PYTHONPATH": os.pathsep.join([str(SCRIPT.parent), os.environ.get("PYTHONPATH", "")])}
    proc = subprocess.Popen([sys.executable, str(SCRIPT), server.url, "signals", "threads", "default"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = []
    reader = threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)
    reader.start()
    try:
        wait_for(ready.exists, timeout=30, what="the job to start")
        server.freeze()
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: any("Ctrl-C again to stop now" in line for line in err), what="the drain line")
        began = time.monotonic()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        took = time.monotonic() - began
    finally:
        if proc.poll() is None:
            proc.kill()
        server.resume()
    reader.join(5)
    text = "".join(err)
    assert proc.returncode == 0, text[-3000:]
    assert "terminate called" not in text and "Fatal Python error" not in text, text[-3000:]
    # Within one second on a quiet machine; the bound leaves a loaded one room and still tells it
    # from waiting on the frozen storage (33 s, the storage calls' bound).
    assert took < 10, f"the process ended {took:.2f} s after the second Ctrl-C"
    # The job that could not be handed back is named once, left claimed for orphan recovery.
    left = [line for line in err if "they stay claimed" in line]
    assert len(left) == 1 and job.id in left[0], text[-3000:]

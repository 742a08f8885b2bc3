"""Worker processes that share an outage longer than the dead-worker window (a private server
killed or frozen, then brought back): none of them is taken for dead for good, a worker started
during the outage registers once storage answers, and no job runs twice at once afterwards."""

import os
import subprocess
import sys
import textwrap
import time
from collections import defaultdict

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from worker_helpers import wait_for

# Longer than the 30 s after which a silent worker counts as dead.
OUTAGE_S = 35
DEAD_WORKER_WINDOW_S = 30
HEARTBEAT_S = 1.0

# One worker process: every body appends "<job id> <start ns> <end ns>" (the system-wide monotonic
# clock) to the log, so attempts of one job in different processes can be laid side by side.
WORKER = textwrap.dedent("""
    import os, sys, time
    from tarvok import _tarvok
    from tarvok.context import current_job
    from tarvok.worker import run_worker

    kind, url, log_path, worker_id = sys.argv[1:5]
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def body(seconds):
        began = time.monotonic_ns()
        time.sleep(seconds)
        os.write(log, f"{current_job().id} {began} {time.monotonic_ns()}\\n".encode())

    options = dict(workers=4, scheduler_reap_interval=5)
    if kind == "redis":
        queue = _tarvok.ZeRezur(backend="redis", db_url=url, **options)
    else:
        queue = _tarvok.ZeRezur(backend="postgres", db_url=url, schema="membership", **options)
    # A worker told to wait opens its queue first and starts only once the file appears, which
    # the test makes while storage is away.
    if len(sys.argv) > 6:
        while not os.path.exists(sys.argv[6]):
            time.sleep(0.05)
    run_worker(queue, {"body": body}, worker_id=worker_id, heartbeat_interval=float(sys.argv[5]))
""")


def open_queue(kind, server):
    if kind == "redis":
        return _tarvok.ZeRezur(backend="redis", db_url=server.url)
    return _tarvok.ZeRezur(backend="postgres", db_url=server.url, schema="membership")


def answering(read):
    """What `read` returns, or None while storage does not answer."""
    try:
        return read()
    except RuntimeError:
        return None


def attempts(log_path):
    """Each job's attempts as (start, end) pairs in seconds, in start order."""
    found = defaultdict(list)
    with open(log_path) as log:
        for line in log:
            job_id, began, ended = line.split()
            found[job_id].append((int(began) / 1e9, int(ended) / 1e9))
    return {job_id: sorted(spans) for job_id, spans in found.items()}


def overlapping(spans):
    return [(a, b) for a, b in zip(spans, spans[1:]) if b[0] < a[1]]


@pytest.mark.parametrize("kind, fault", [("postgres", "kill"), ("redis", "freeze")])
def test_workers_that_shared_an_outage_all_stay_listed_and_run_each_job_once(request, tmp_path, kind, fault):
    server = request.getfixturevalue(f"private_{kind}")
    q = open_queue(kind, server)
    log_path = tmp_path / "attempts.log"
    procs = {}

    go = tmp_path / "go"

    def start(worker_id, *wait_for_file):
        procs[worker_id] = subprocess.Popen(
            [sys.executable, "-c", WORKER, kind, server.url, str(log_path), worker_id, str(HEARTBEAT_S),
             *map(str, wait_for_file)])

    def listed():
        return answering(lambda: sorted(w["worker_id"] for w in q.list_workers()))

    try:
        for n in range(3):
            start(f"w{n}")
        start("late", go)
        wait_for(lambda: listed() == ["w0", "w1", "w2"], timeout=60, what="three workers registered")
        # Jobs in flight when storage goes: some claimed with their answer lost, some running.
        before = [q.enqueue("body", encode_payload((0.2,), {})).id for _ in range(200)]
        time.sleep(0.5)
        getattr(server, fault)()
        go.touch()  # the late worker starts; it registers only once storage answers
        time.sleep(OUTAGE_S)
        if fault == "freeze":
            server.resume()
        else:
            server.restart()
        answered = time.monotonic()
        wait_for(lambda: listed() == ["late", "w0", "w1", "w2"], timeout=30, what="every worker listed")

        after = [q.enqueue("body", encode_payload((0.3,), {})).id for _ in range(40)]
        # Past the window in which the workers' stale beats could have got them reaped.
        time.sleep(max(0.0, answered + DEAD_WORKER_WINDOW_S + 2 - time.monotonic()))
        assert listed() == ["late", "w0", "w1", "w2"]
        # Nothing stays running with nobody running it: claims whose answer was lost went back.
        assert [i for i in before if q.get_job(i).status == "running"] == []
        wait_for(lambda: answering(lambda: {q.get_job(i).status for i in before + after}) == {"complete"},
                 timeout=30, what="every job complete")
        assert all(p.poll() is None for p in procs.values()), "a worker ended"
    finally:
        server.resume()
        for p in procs.values():
            p.terminate()
        for p in procs.values():
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()

    ran = attempts(log_path)
    assert {job_id: len(ran.get(job_id, [])) for job_id in after} == {job_id: 1 for job_id in after}
    assert {job_id: overlapping(spans) for job_id, spans in ran.items() if overlapping(spans)} == {}

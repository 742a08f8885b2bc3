"""Workers whose storage goes away under them (private servers killed, frozen and restarted): they
ride the outage out, settle what finished meanwhile, and stop promptly whatever storage is doing."""

import threading
import time
from collections import Counter

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from admin_helpers import engine_log
from worker_helpers import WAIT_S, ThreadWorker, wait_for


def open_queue(kind, server, **options):
    if kind == "redis":
        return _tarvok.ZeRezur(backend="redis", db_url=server.url, **options)
    return _tarvok.ZeRezur(backend="postgres", db_url=server.url, schema="outage", **options)


def statuses(q, ids):
    """The jobs' statuses, or None while the store does not answer yet."""
    try:
        return [q.get_job(i).status for i in ids]
    except RuntimeError:
        return None


@pytest.mark.parametrize("kind, outage_s", [("redis", 2), ("postgres", 2), ("redis", 30)],
                         ids=["redis-2s", "postgres-2s", "redis-30s"])
def test_a_worker_rides_out_an_outage_and_settles_what_finished_meanwhile(request, kind, outage_s):
    server = request.getfixturevalue(f"private_{kind}")
    q = open_queue(kind, server, workers=4)
    lock, release = threading.Lock(), threading.Event()
    runs = Counter()

    def task(n):
        with lock:
            runs[n] += 1
        if n < 4:
            release.wait(WAIT_S)

    ids = [q.enqueue("t", encode_payload((n,), {})).id for n in range(12)]
    with engine_log("_tarvok.py_queue.worker") as (records, _):
        with ThreadWorker(q, {"t": task}, heartbeat_interval=0.5) as worker:
            # The four holding tasks take every task thread (the others, claimed before them or
            # not, run through at once).
            wait_for(lambda: all(runs[n] for n in range(4)), what="the four holding tasks")
            if kind == "postgres":
                # Claims commit without waiting for the log, so a crash may forget them and run
                # their jobs again; this case counts runs, so its claims are written out first.
                server.psql("CHECKPOINT")
            server.kill()
            # They finish with storage away: nothing can settle them now.
            release.set()
            wait_for(lambda: any("keeping" in r.getMessage() for r in records), what="results kept")
            time.sleep(outage_s)  # the outage itself
            assert worker.thread.is_alive(), "the worker ended during the outage"
            server.restart()
            wait_for(lambda: statuses(q, ids) == ["complete"] * len(ids), timeout=WAIT_S + outage_s,
                     what="every job complete")
    # None was lost, and none ran again: a result dropped in the outage would have left its job
    # running until its time-out.
    assert runs == {n: 1 for n in range(12)}


@pytest.mark.parametrize("fault", ["kill", "freeze"])
@pytest.mark.parametrize("kind", ["redis", "postgres"])
def test_a_shutdown_during_an_outage_returns_at_once(request, kind, fault):
    server = request.getfixturevalue(f"private_{kind}")
    q = open_queue(kind, server)
    worker = ThreadWorker(q, {"t": lambda: None}, drain_timeout_secs=1, heartbeat_interval=3600)
    worker.__enter__()
    try:
        wait_for(lambda: len(q.list_workers()) == 1, what="registration")
        getattr(server, fault)()
        # Long enough for the run loop's next pass to be under way against the dead or frozen
        # server: the poll interval is 50 ms, a listener's timer 2 s at most.
        time.sleep(2.5)
        began = time.monotonic()
        q.request_shutdown()
        took = time.monotonic() - began
        assert took < 1.0, f"request_shutdown took {took:.3f} s"
        # The worker itself returns within its drain budget plus one second (with room for a
        # loaded machine), the store frozen or not.
        worker.thread.join(WAIT_S + 60)
        returned = time.monotonic() - began
        assert returned < 1 + 1 + 1.0, f"run_worker returned {returned:.2f} s after request_shutdown"
    finally:
        server.resume()
        worker.stop()


# A job still running when the drain budget ends, or finished with storage away (its result kept):
# storage that does not answer keeps the stop from handing it back, and the stop says so in one
# line naming it instead of waiting for storage.
STOP_CASES = [("redis", "freeze", "running"), ("redis", "kill", "running"), ("postgres", "kill", "running"),
              ("redis", "kill", "kept"), ("postgres", "kill", "kept")]


@pytest.mark.parametrize("kind, fault, job_state", STOP_CASES, ids=["-".join(c) for c in STOP_CASES])
def test_a_stop_during_an_outage_keeps_its_budget_and_names_the_jobs_it_leaves_claimed(request, kind, fault,
                                                                                        job_state):
    server = request.getfixturevalue(f"private_{kind}")
    q = open_queue(kind, server)
    started, release = threading.Event(), threading.Event()

    def hold():
        started.set()
        release.wait(WAIT_S)

    job_id = q.enqueue("hold", encode_payload()).id
    with engine_log("_tarvok.py_queue.worker") as (records, _):
        worker = ThreadWorker(q, {"hold": hold}, drain_timeout_secs=1, heartbeat_interval=3600)
        worker.__enter__()
        try:
            assert started.wait(WAIT_S), "the job did not start"
            getattr(server, fault)()
            if job_state == "kept":
                release.set()
                wait_for(lambda: any("keeping" in r.getMessage() for r in records), what="the result kept")
            began = time.monotonic()
            q.request_shutdown()
            worker.thread.join(WAIT_S + 60)
            returned = time.monotonic() - began
            assert not worker.thread.is_alive(), "the worker did not stop"
            assert returned < 1 + 1 + 1.0, f"run_worker returned {returned:.2f} s after request_shutdown"
            wait_for(lambda: any("they stay claimed" in r.getMessage() for r in records), what="the line naming it")
            left = [r.getMessage() for r in records if "they stay claimed" in r.getMessage()]
            assert len(left) == 1 and job_id in left[0], left
            assert not any("dropping the result" in r.getMessage() for r in records)
        finally:
            release.set()
            server.resume()
            worker.stop()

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
    finally:
        server.resume()
        worker.stop()

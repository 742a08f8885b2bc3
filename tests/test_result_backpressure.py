"""The result channel holds at most twice the worker count: attempts that finish faster than the
worker loop settles them wait for room (plain threads, prefork readers) or offer their result again
once the worker loop makes room (coroutines), and none is lost, run twice, or left waiting when the
worker stops, also where the worker loop takes results in while a batch settles beside it
(PostgreSQL)."""

import asyncio
import collections
import gc
import os
import sys
import textwrap
import threading
import time

import pytest

import _tarvok_probe as probe
from tarvok.async_support.executor import AsyncTaskExecutor
from tarvok.context import QueueRef, current_job, encode_payload, install_queue_ref
from tarvok.exceptions import TaskCancelledError

from worker_helpers import WAIT_S, ThreadWorker, wait_for

REPORTS = {
    "success": lambda s, job_id: s.try_report_success(job_id, "t", b"r", 1),
    "failure": lambda s, job_id: s.try_report_failure(job_id, "t", "boom", 0, 3, 1, True),
    "cancelled": lambda s, job_id: s.try_report_cancelled(job_id, "t", 1),
    "slept": lambda s, job_id: s.try_report_slept(job_id, "t", 99, 1),
}


@pytest.mark.parametrize("kind", REPORTS)
def test_try_report_answers_false_while_the_channel_is_full_and_true_once_there_is_room(kind):
    report = REPORTS[kind]
    sender = probe.result_sender(1)
    assert report(sender, "first") is True
    assert report(sender, "refused") is False
    assert probe.take_results(sender) == ["first"]  # the refused record was not queued
    assert report(sender, "later") is True
    assert probe.take_results(sender) == ["later"]
    # A worker that no longer receives: True, and the record is discarded.
    probe.close_results(sender)
    assert report(sender, "after close") is True
    assert probe.take_results(sender) == []


class Permit:
    def __init__(self, name, events):
        self.name = name
        self.events = events
        self.released = threading.Event()

    def release(self):
        self.events.append(("released", self.name))
        self.released.set()


async def settle(tag):
    if tag.startswith("raise"):
        raise ValueError(tag)
    return tag


@pytest.fixture
def executor():
    """A running executor whose loop records every timer it is asked for: a refused result must be
    offered again when room is made, not when some pause runs out."""
    executor = AsyncTaskExecutor(8)
    timers = []
    loop = executor._loop
    call_at = loop.call_at

    def recording_call_at(when, callback, *args, **kwargs):
        timers.append(callback)
        return call_at(when, callback, *args, **kwargs)

    loop.call_at = recording_call_at
    executor.start()
    executor.timers = timers
    yield executor
    executor.stop()


def on_loop(executor, fn=lambda: None):
    """Runs `fn` on the executor's loop after everything already scheduled there."""

    async def run():
        return fn()

    return asyncio.run_coroutine_threadsafe(run(), executor._loop).result(WAIT_S)


def submit_refused(executor, sender, tags, events):
    """Fills the one place of `sender`'s channel, then runs a coroutine job per tag: each result is
    refused and waits with its permit."""
    assert sender.try_report_success("filler", "t", None, 1) is True
    permits = {}
    for tag in tags:
        attempt = probe.task_attempt(sender, {"settle": settle}, tag, "settle", encode_payload((tag,)))
        permits[tag] = Permit(tag, events)
        executor.submit_job(attempt, permits[tag])
    on_loop(executor)  # every job has run and been refused by now
    assert events == [] and not any(p.released.is_set() for p in permits.values())
    return permits


@pytest.mark.parametrize("tags", [["a"], ["raise-a"], ["a", "raise-b", "c", "d"]], ids=["one", "a failure", "four"])
def test_a_refused_coroutine_result_goes_in_once_room_is_made_in_the_order_refused(executor, tags):
    sender = probe.result_sender(1)
    events = []
    permits = submit_refused(executor, sender, tags, events)
    taken = probe.take_results(sender)
    for tag in tags:
        # Each receive makes room for one: the oldest refused result takes it, and its permit goes
        # only once it is in.
        assert permits[tag].released.wait(WAIT_S), f"{tag} was not offered again after room was made"
        taken += probe.take_results(sender)
    assert taken == ["filler", *tags]
    assert events == [("released", tag) for tag in tags]
    assert executor.timers == []
    assert on_loop(executor, lambda: executor._refused) == {}  # the room descriptor is no longer watched


@pytest.mark.parametrize("ending", ["channel closed", "executor stopped"])
def test_refused_results_pending_at_shutdown_free_every_permit_without_hanging(executor, ending):
    sender = probe.result_sender(1)
    events = []
    permits = submit_refused(executor, sender, ["a", "b", "c"], events)
    if ending == "channel closed":
        # What the worker's stop sequence does first: every refused result is let go at once.
        probe.close_results(sender)
        assert all(p.released.wait(WAIT_S) for p in permits.values())
        assert on_loop(executor, lambda: executor._refused) == {}
    executor.stop()
    assert not executor._thread.is_alive()
    assert sorted(events) == [("released", tag) for tag in "abc"]
    # The refused results were let go, not squeezed in: the channel holds what it held.
    assert probe.take_results(sender) == ["filler"]


def test_the_room_descriptor_is_closed_with_its_channel(executor):
    sender = probe.result_sender(1)
    submit_refused(executor, sender, ["a"], [])
    fd = on_loop(executor, lambda: next(iter(executor._refused)))
    assert os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
    probe.take_results(sender)
    wait_for(lambda: on_loop(executor, lambda: not executor._refused), what="the refused result taken")
    del sender
    gc.collect()
    assert not os.path.exists(f"/proc/self/fd/{fd}") or "eventfd" not in os.readlink(f"/proc/self/fd/{fd}")


class CountedAttempt:
    """An attempt whose result always finds room, counting how often it ran and settled."""

    def __init__(self, counts):
        self.counts = counts

    def job_id(self):
        return f"counted-{id(self):x}"

    def given_up(self):
        return False

    def time_left(self):
        return None  # no time-out

    def call(self):
        async def body():
            self.counts["ran"] += 1

        return body()

    def succeed(self, value):
        self.counts["settled"] += 1
        return True


def test_jobs_submitted_from_several_threads_at_once_each_start_once(executor):
    # Submissions share one scheduled start per burst: a job queued just as a start takes the queue
    # must still be started, by that start or the next. Each round ends with every job started, so
    # one left behind at the end of a burst is seen.
    threads, rounds, each = 4, 50, 5
    counts = collections.Counter()
    events = []
    barrier = threading.Barrier(threads)
    stranded = []

    def submit():
        for _ in range(rounds):
            permits = [Permit("p", events) for _ in range(each)]
            barrier.wait()
            for permit in permits:
                executor.submit_job(CountedAttempt(counts), permit)
            if not all(p.released.wait(WAIT_S) for p in permits):
                stranded.append(permits)
                barrier.abort()
                return

    submitters = [threading.Thread(target=submit) for _ in range(threads)]
    for t in submitters:
        t.start()
    for t in submitters:
        t.join()
    assert not stranded, "a submitted job was never started"
    assert counts == {"ran": threads * rounds * each, "settled": threads * rounds * each}


# A child module for the prefork pool: the same task, recording each run in a file.
PREFORK_APP = textwrap.dedent(
    """
    import os, pathlib
    from tarvok.context import current_job
    from tarvok.exceptions import TaskCancelledError

    runs = pathlib.Path(os.environ["BACKPRESSURE_RUNS"])

    def work(n):
        with open(runs, "a") as f:
            f.write(current_job().id + "\\n")
        if n % 2:
            raise TaskCancelledError("odd")
        return n

    tasks = {"work": work}
    """
)

JOBS = 40
# Room for two results. One plain thread fills it alone, and so do the coroutines; a prefork worker
# has only `workers` jobs in flight, so there it guards that every job is settled once.
WORKERS = 1


@pytest.fixture
def slow_settles():
    """Python events that take a while on the worker loop: results pile up behind them."""
    ref = QueueRef()
    seen = []

    def listener(event_type, payload):
        seen.append(payload["job_id"])
        time.sleep(0.005)

    ref.on_event(listener)
    install_queue_ref(ref)
    yield seen
    install_queue_ref(None)


@pytest.fixture
def pools(tmp_path, monkeypatch):
    """The task registry and worker options per pool, and a way to read which jobs ran."""
    ran = []
    lock = threading.Lock()

    def work(n):
        with lock:
            ran.append(current_job().id)
        if n % 2:
            raise TaskCancelledError("odd")
        return n

    async def coroutine(n):
        return work(n)

    runs = tmp_path / "runs"
    (tmp_path / "backpressure_app.py").write_text(PREFORK_APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("BACKPRESSURE_RUNS", str(runs))
    monkeypatch.setenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS", "5000")
    monkeypatch.delenv("TARVOK_PYTHON", raising=False)
    sys.path.insert(0, str(tmp_path))
    import backpressure_app

    setups = {
        "threads": ({"work": work}, {}, lambda: list(ran)),
        "coroutines": ({"work": coroutine}, {"async_concurrency": 16}, lambda: list(ran)),
        "prefork": (
            backpressure_app.tasks,
            {"pool": "prefork", "app_path": "backpressure_app:tasks"},
            lambda: runs.read_text().split() if runs.exists() else [],
        ),
    }
    yield setups
    sys.path.remove(str(tmp_path))
    sys.modules.pop("backpressure_app", None)


def final(q, job_id):
    job = q.get_job(job_id)
    return job.status if job is not None and job.status in ("complete", "cancelled") else None


@pytest.mark.backends("sqlite", "postgres")
@pytest.mark.parametrize("pool", ["threads", "coroutines", "prefork"])
def test_more_results_than_room_are_each_settled_once(store, pools, slow_settles, pool):
    tasks, options, runs = pools[pool]
    q = store.open(workers=WORKERS)
    ids = [q.enqueue("work", encode_payload((n,)), max_retries=0).id for n in range(JOBS)]
    with ThreadWorker(q, tasks, **options):
        statuses = wait_for(
            lambda: all((s := [final(q, i) for i in ids])) and s, timeout=60, what="every job settled"
        )
    assert statuses == ["cancelled" if n % 2 else "complete" for n in range(JOBS)]
    assert collections.Counter(runs()) == collections.Counter(ids)
    assert sorted(slow_settles) == sorted(ids[1::2])  # one event per cancelled job


@pytest.mark.backends("sqlite", "postgres")
@pytest.mark.parametrize("pool", ["threads", "coroutines", "prefork"])
def test_a_drain_budget_running_out_with_results_waiting_for_room_does_not_hang_the_stop(
    store, pools, slow_settles, pool
):
    tasks, options, runs = pools[pool]
    q = store.open(workers=WORKERS)
    ids = [q.enqueue("work", encode_payload((2 * n + 1,)), max_retries=0).id for n in range(JOBS)]
    worker = ThreadWorker(q, tasks, drain_timeout_secs=0, **options).__enter__()
    # The loop is behind its events by now, with the channel full and attempts waiting for room.
    wait_for(lambda: len(slow_settles) >= 2, what="the first settled results")
    worker.stop()
    assert set(runs()) <= set(ids)
    assert max(collections.Counter(runs()).values()) == 1

"""The result channel holds at most twice the worker count: attempts that finish faster than the
worker loop settles them wait for room (plain threads, prefork readers) or offer their result again
later (coroutines), and none is lost, run twice, or left waiting when the worker stops."""

import collections
import os
import sys
import textwrap
import threading
import time

import pytest

import _tarvok_probe as probe
from tarvok import _tarvok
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


class RefusedAttempt:
    """A settled attempt whose first `refusals` offers find the channel full."""

    def __init__(self, refusals, raises=None):
        self.refusals = refusals
        self.raises = raises
        self.offers = 0
        self.settled = []
        self.offers_when_permit_released = None

    def call(self):
        async def body():
            if self.raises:
                raise self.raises
            return "value"

        return body()

    def succeed(self, value):
        self.settled.append(("succeed", value))
        return self._offer()

    def fail(self, exc):
        self.settled.append(("fail", str(exc)))
        return self._offer()

    def try_report(self):
        return self._offer()

    def _offer(self):
        self.offers += 1
        return self.offers > self.refusals

    def abandon(self):
        self.settled.append(("abandon", None))


class Permit:
    def __init__(self, attempt):
        self.attempt = attempt
        self.released = threading.Event()

    def release(self):
        self.attempt.offers_when_permit_released = self.attempt.offers
        self.released.set()


@pytest.mark.parametrize(
    "refusals, raises, settled",
    [
        (0, None, [("succeed", "value")]),
        (3, None, [("succeed", "value")]),
        (3, ValueError("bad"), [("fail", "bad")]),
    ],
    ids=["room at once", "full three times", "a failure, full three times"],
)
def test_the_executor_offers_a_refused_result_again_and_keeps_the_permit_until_it_is_in(refusals, raises, settled):
    executor = AsyncTaskExecutor(4)
    executor.start()
    try:
        attempt = RefusedAttempt(refusals, raises)
        permit = Permit(attempt)
        executor.submit_job(attempt, permit)
        assert permit.released.wait(WAIT_S)
    finally:
        executor.stop()
    assert attempt.settled == settled  # settled once, however often it was offered
    assert attempt.offers == refusals + 1
    assert attempt.offers_when_permit_released == refusals + 1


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


@pytest.mark.parametrize("pool", ["threads", "coroutines", "prefork"])
def test_more_results_than_room_are_each_settled_once(tmp_path, pools, slow_settles, pool):
    tasks, options, runs = pools[pool]
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=WORKERS)
    ids = [q.enqueue("work", encode_payload((n,)), max_retries=0).id for n in range(JOBS)]
    with ThreadWorker(q, tasks, **options):
        statuses = wait_for(
            lambda: all((s := [final(q, i) for i in ids])) and s, timeout=60, what="every job settled"
        )
    assert statuses == ["cancelled" if n % 2 else "complete" for n in range(JOBS)]
    assert collections.Counter(runs()) == collections.Counter(ids)
    assert sorted(slow_settles) == sorted(ids[1::2])  # one event per cancelled job


@pytest.mark.parametrize("pool", ["threads", "coroutines", "prefork"])
def test_a_drain_budget_running_out_with_results_waiting_for_room_does_not_hang_the_stop(
    tmp_path, pools, slow_settles, pool
):
    tasks, options, runs = pools[pool]
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=WORKERS)
    ids = [q.enqueue("work", encode_payload((2 * n + 1,)), max_retries=0).id for n in range(JOBS)]
    worker = ThreadWorker(q, tasks, drain_timeout_secs=0, **options).__enter__()
    # The loop is behind its events by now, with the channel full and attempts waiting for room.
    wait_for(lambda: len(slow_settles) >= 2, what="the first settled results")
    worker.stop()
    assert set(runs()) <= set(ids)
    assert max(collections.Counter(runs()).values()) == 1

"""Durable steps inside tasks run by a real worker, on SQLite and PostgreSQL: replay after a retry,
divergence, sleeps."""

import functools
import time

import cloudpickle
import pytest

from tarvok import _tarvok
from tarvok.context import current_job, encode_payload, install_queue_ref
from tarvok.steps.errors import StepSleepSignal

from worker_helpers import ThreadWorker, wait_for

SQL_BACKENDS = pytest.mark.parametrize("backend", ["sqlite", "postgres"])


BACKENDS = pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
# A retried attempt needs the retry settle, which the Redis backend does not have yet.
NEEDS_RETRY_SETTLE = "the Redis backend has no retry settle yet"


@pytest.fixture
def q(open_store, backend):
    install_queue_ref(None)
    return open_store(backend, workers=2)


@pytest.fixture
def db(open_store, backend):
    """Direct reads of the store: db(sql, params)."""
    return functools.partial(open_store.rows, backend)


def session():
    ctx = current_job()
    return ctx.steps.open_step_session(ctx.id, ctx.retry_count)


def run_step(s, name, body):
    decision = s.begin_run(name)
    if decision.memoized is not None:
        return cloudpickle.loads(decision.memoized)
    value = body()
    s.commit_run(decision, cloudpickle.dumps(value))
    return value


def retrying(name, retries=2):
    return [_tarvok.PyTaskConfig(name, max_retries=retries, retry_backoff=0.0)]


@BACKENDS
def test_a_retried_attempt_replays_the_committed_step(q, backend):
    if backend == "redis":
        pytest.skip(NEEDS_RETRY_SETTLE)
    charges, results = [], []

    def pay():
        s = session()
        receipt = run_step(s, "charge", lambda: charges.append(1) or f"receipt-{len(charges)}")
        results.append(receipt)
        if current_job().retry_count == 0:
            raise RuntimeError("crash after the charge")
        return receipt

    job = q.enqueue("pay", encode_payload(), max_retries=2)
    with ThreadWorker(q, {"pay": pay}, retrying("pay")):
        wait_for(lambda: (j := q.get_job(job.id)) is not None and j.status == "complete", what="completion")
    assert charges == [1]
    assert results == ["receipt-1", "receipt-1"]
    assert cloudpickle.loads(q.get_job(job.id).result_bytes) == "receipt-1"


@BACKENDS
def test_a_changed_step_raises_step_diverged(q, db, backend):
    if backend == "redis":
        pytest.skip(NEEDS_RETRY_SETTLE)
    def shifty():
        s = session()
        run_step(s, "first" if current_job().retry_count == 0 else "other", lambda: 1)
        if current_job().retry_count == 0:
            raise RuntimeError("retry me")

    job = q.enqueue("shifty", encode_payload(), max_retries=1)
    with ThreadWorker(q, {"shifty": shifty}, retrying("shifty", 1)):
        wait_for(lambda: db("SELECT error FROM dead_letter WHERE original_job_id = ?", (job.id,)),
                 what="the dead letter")
    error = db("SELECT error FROM dead_letter WHERE original_job_id = ?", (job.id,))[0][0]
    assert "StepDivergedError" in error


@SQL_BACKENDS
def test_a_durable_sleep_parks_the_job_and_it_resumes_after_its_wake_time(q, db, backend):
    runs = []

    def napper():
        s = session()
        outcome = s.sleep_for(300, name="nap")
        runs.append((outcome.elapsed, outcome.wake_at, int(time.time() * 1000)))
        if not outcome.elapsed:
            raise StepSleepSignal(outcome.wake_at)
        return "rested"

    job = q.enqueue("napper", encode_payload())
    with ThreadWorker(q, {"napper": napper}):
        wait_for(lambda: (j := q.get_job(job.id)) is not None and j.status == "complete", what="completion")
    (slept, wake_at, _), (resumed, same_wake, resumed_at) = runs
    assert (slept, resumed) == (False, True)
    assert same_wake == wake_at and resumed_at >= wake_at
    assert db("SELECT COUNT(*) FROM job_errors WHERE job_id = ?", (job.id,))[0][0] == 0

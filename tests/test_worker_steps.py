"""Durable steps inside tasks run by a real worker: replay after a retry, divergence, sleeps."""

import time

import cloudpickle
import pytest

from tarvok import _tarvok
from tarvok.context import current_job, encode_payload, install_queue_ref
from tarvok.steps.errors import StepSleepSignal

from worker_helpers import ThreadWorker, wait_for

pytestmark = pytest.mark.backends()


@pytest.fixture
def q(store):
    install_queue_ref(None)
    return store.open(workers=2)


def dead_letter_error(q, job_id):
    found = [e["error"] for e in q.dead_letters(limit=10_000) if e["original_job_id"] == job_id]
    return found[0] if found else None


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


def test_a_retried_attempt_replays_the_committed_step(q):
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


def test_a_changed_step_raises_step_diverged(q):
    def shifty():
        s = session()
        run_step(s, "first" if current_job().retry_count == 0 else "other", lambda: 1)
        if current_job().retry_count == 0:
            raise RuntimeError("retry me")

    job = q.enqueue("shifty", encode_payload(), max_retries=1)
    with ThreadWorker(q, {"shifty": shifty}, retrying("shifty", 1)):
        wait_for(lambda: dead_letter_error(q, job.id),
                 what="the dead letter")
    error = dead_letter_error(q, job.id)
    assert "StepDivergedError" in error


def test_a_durable_sleep_parks_the_job_and_it_resumes_after_its_wake_time(q):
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
    assert len(q.get_job_errors(job.id)) == 0

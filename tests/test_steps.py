"""Durable steps as Python sees them without a worker: step keys and the step exception classes."""

import pytest

import _tarvok
from tarvok.steps.errors import StepError, StepSleepSignal


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("fetch",), {}, "fetch#0"),
        (("fetch",), {"occurrence": 3}, "fetch#3"),
        (("charge", "order:17#x"), {}, "charge:order:17#x"),
        (("charge",), {"key": None, "occurrence": 2}, "charge#2"),
    ],
)
def test_derive_step_key(args, kwargs, expected):
    assert _tarvok.derive_step_key(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, text",
    [
        (("",), "config error: a step name must not be empty"),
        (("", "k"), "config error: a step name must not be empty"),
        (
            ("charge", ""),
            "config error: step 'charge' was given an empty key; omit the key to number it by occurrence",
        ),
        (("a#b",), "config error: step name 'a#b' contains '#', which separates a name from its key"),
        (("a:b",), "config error: step name 'a:b' contains ':', which separates a name from its key"),
    ],
)
def test_derive_step_key_refusals_are_step_errors(args, text):
    with pytest.raises(StepError) as info:
        _tarvok.derive_step_key(*args)
    assert type(info.value) is StepError
    assert str(info.value) == text
    assert info.value.should_retry is False


@pytest.mark.parametrize(
    "kwargs, kind",
    [
        ({"name": "fetch", "occurrence": -1}, OverflowError),
        ({"name": "fetch", "key": "k", "occurrence": 2**32}, OverflowError),
        ({"name": "fetch", "key": b"k"}, TypeError),
        ({"name": None}, TypeError),
    ],
)
def test_derive_step_key_converts_every_argument_first(kwargs, kind):
    with pytest.raises(kind):
        _tarvok.derive_step_key(**kwargs)


def test_derive_step_key_signature():
    assert _tarvok.derive_step_key.__text_signature__ == "(name, key=None, occurrence=0)"
    assert _tarvok.derive_step_key.__module__ == "_tarvok"


def test_sleep_signal_carries_its_wake_time_past_except_exception():
    try:
        try:
            raise StepSleepSignal(1_700_000_000_000)
        except Exception:  # noqa: BLE001 - the point: task code of this shape must not swallow it
            pytest.fail("caught as an Exception")
    except StepSleepSignal as signal:
        assert signal.wake_at == 1_700_000_000_000


# ---- the step classes over a queue's storage, with a job the test put in the Running state ----

from tarvok.steps.errors import (  # noqa: E402
    StepDivergedError,
    StepLimitExceededError,
    StepSupersededError,
)


@pytest.fixture
def queue(store):
    return store.open()


@pytest.fixture
def steps(queue, monkeypatch):
    monkeypatch.setenv("TARVOK_CLAIM_OWNER", "w")
    return queue.inherited_worker_steps()


@pytest.fixture
def job_id(store, queue):
    job = queue.enqueue("t", b"")
    store.run_attempt(job.id, 0)
    return job.id


@pytest.mark.parametrize("owner", [None, ""])
def test_no_inherited_steps_without_a_claim_owner(queue, monkeypatch, owner):
    if owner is None:
        monkeypatch.delenv("TARVOK_CLAIM_OWNER", raising=False)
    else:
        monkeypatch.setenv("TARVOK_CLAIM_OWNER", owner)
    assert queue.supports_steps() is True
    assert queue.inherited_worker_steps() is None


def test_inherited_steps_are_fenced_on_the_inherited_owner(steps):
    assert steps.owner == "w"
    with pytest.raises(AttributeError):
        steps.owner = "other"


@pytest.mark.backends()
def test_a_later_attempt_replays_the_committed_step(store, steps, job_id):
    first = steps.open_step_session(job_id, 0)
    assert first.run_key() == job_id
    decision = first.begin_run("fetch")
    assert (decision.memoized, decision.step_key, decision.idempotency_key) == (None, "fetch#0", f"{job_id}:fetch#0")
    assert first.commit_run(decision, b"abc") is None
    assert first.finish() is None

    store.run_attempt(job_id, 1)
    second = steps.open_step_session(job_id, 1)
    replay = second.begin_run("fetch")
    assert (replay.memoized, replay.step_key) == (b"abc", "fetch#0")
    with pytest.raises(RuntimeError, match="^commit_run was given a memoized decision, which has nothing to commit$"):
        second.commit_run(replay, b"abc")
    assert second.idempotency_key("any text#:") == f"{job_id}:any text#:"

    store.run_attempt(job_id, 2)
    changed = steps.open_step_session(job_id, 2)
    with pytest.raises(StepDivergedError) as info:
        changed.begin_run("load")
    assert str(info.value).startswith(f"step sequence changed for job {job_id} at position 0\n")
    assert info.value.should_retry is False


@pytest.mark.backends()
def test_commit_run_refuses_what_it_cannot_commit(steps, job_id):
    session = steps.open_step_session(job_id, 0)
    decision = session.begin_run("big")
    with pytest.raises(TypeError):
        session.commit_run(decision, bytearray(b"x"))
    with pytest.raises(TypeError) as info:
        session.commit_run("not a decision", b"x")
    assert info.value.__notes__ == ["while processing 'decision'"]
    with pytest.raises(StepLimitExceededError) as info:
        session.commit_run(decision, b"x" * 262145)
    assert str(info.value) == "step 'big#0' exceeds the step bytes limit: 262145 > 262144"
    assert info.value.should_retry is False
    session.commit_run(decision, b"x" * 262144)  # the step stayed pending


@pytest.mark.backends()
def test_superseded_attempts(store, steps, job_id):
    with pytest.raises(StepSupersededError) as info:
        steps.open_step_session(job_id, 3)
    assert str(info.value) == f"execution claim lost for job job {job_id} is on attempt 0 and this one is 3"

    session = steps.open_step_session(job_id, 0)
    decision = session.begin_run("late")
    store.run_attempt(job_id, 0, owner="w2")
    with pytest.raises(StepSupersededError, match=f"^execution claim lost for job {job_id}$"):
        session.commit_run(decision, b"x")

    store.delete_job(job_id)
    with pytest.raises(StepSupersededError, match=f"job {job_id} no longer exists$"):
        steps.open_step_session(job_id, 0)


@pytest.mark.backends()
def test_a_durable_sleep_parks_the_job(store, steps, job_id):
    session = steps.open_step_session(job_id, 0)
    outcome = session.sleep_for(2**63 - 1, "nap")
    assert (outcome.elapsed, outcome.step_key, outcome.wake_at) == (False, "nap#0", 2**63 - 1)
    assert (store.job(job_id)["status"], store.job(job_id)["scheduled_at"]) == (0, 2**63 - 1)

    store.run_attempt(job_id, 0)
    woken = steps.open_step_session(job_id, 0)
    again = woken.sleep_until(5, "nap")
    assert (again.elapsed, again.wake_at) == (False, 2**63 - 1), "the recorded deadline wins"

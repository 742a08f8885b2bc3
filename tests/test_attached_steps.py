"""AttachedSteps with a stand-in relay: the dispatch checks, replay from the snapshot, and how each
kind of acknowledgement surfaces."""

import json
import time

import pytest

from tarvok import _tarvok
from tarvok.steps.errors import StepError, StepSupersededError, StepUnavailableError

from link_helpers import job_message, step_snapshot

JOB = "job-1"


def job_frame(job_id=JOB, retry_count=0):
    return json.dumps(job_message(job_id, "pay", retry_count=retry_count))


class Relay:
    """Answers every commit with `ack` (raising it when it is an exception) and keeps the calls."""

    def __init__(self, ack=None):
        self.ack = {"ok": True} if ack is None else ack
        self.calls = []

    def commit(self, *args):
        self.calls.append(args)
        if isinstance(self.ack, BaseException):
            raise self.ack
        return self.ack


def open_session(relay, frame=None, snap=b"", supported=True, job_id=JOB, attempt=0):
    steps = _tarvok.AttachedSteps(relay, job_frame() if frame is None else frame, snap, supported)
    return steps.open_step_session(job_id, attempt)


def test_the_class_is_made_from_python_with_its_signature():
    cls = _tarvok.AttachedSteps
    assert cls.__module__ == "tarvok._tarvok"
    assert cls.__text_signature__ == "(relay, job_frame, snapshot, supported)"
    assert cls.open_step_session.__text_signature__ == "($self, job_id, attempt)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "frame, snap, supported, error, text",
    [
        ("not json", b"", True, ValueError, "the dispatch frame could not be read back: "),
        ('{"type":"cancel","job_id":"job-1"}', b"", True, ValueError,
         "durable steps need the job's own dispatch frame, not a control frame"),
        ('{"type":"shutdown"}', b"", True, ValueError,
         "durable steps need the job's own dispatch frame, not a control frame"),
        (job_frame(), "text", True, TypeError, ""),
        (job_frame(), b"", 1, TypeError, ""),
        (job_frame().encode(), b"", True, TypeError, ""),
    ],
)
def test_the_constructor_refuses_what_it_cannot_use(frame, snap, supported, error, text):
    with pytest.raises(error) as raised:
        _tarvok.AttachedSteps(Relay(), frame, snap, supported)
    assert str(raised.value).startswith(text)


def test_a_snapshot_may_be_any_bytes_like_value():
    recorded = step_snapshot(("charge#0", b"R"))
    for snap in (recorded, bytearray(recorded), list(recorded)):
        assert open_session(Relay(), snap=snap).begin_run("charge").memoized == b"R"


def test_without_a_step_store_opening_is_refused_as_retryable():
    with pytest.raises(StepUnavailableError) as raised:
        open_session(Relay(), supported=False)
    assert str(raised.value) == (
        "job job-1 uses durable steps, but the scheduler this executor is attached to offers no step store"
    )
    assert raised.value.should_retry is True


@pytest.mark.parametrize("job_id, attempt", [("job-2", 0), (JOB, 1), (JOB, -1)])
def test_a_session_for_another_dispatch_is_superseded(job_id, attempt):
    with pytest.raises(StepSupersededError) as raised:
        open_session(Relay(), job_id=job_id, attempt=attempt)
    assert str(raised.value) == (
        f"execution claim lost for job job {job_id} attempt {attempt} is not the dispatch this executor is running "
        "(job job-1 attempt 0)"
    )


def test_an_empty_snapshot_runs_the_step_and_commits_it_through_the_relay():
    relay = Relay()
    session = open_session(relay, frame=job_frame(retry_count=2), attempt=2)
    decision = session.begin_run("charge")
    assert decision.memoized is None
    session.commit_run(decision, b"receipt")
    assert relay.calls == [(JOB, 0, "charge#0", "run", None, b"receipt")]


def test_a_recorded_step_replays_without_a_commit_and_the_next_one_takes_the_next_position():
    relay = Relay({"ok": True, "already": True})
    session = open_session(relay, snap=step_snapshot(("charge#0", b"R1")))
    assert session.begin_run("charge").memoized == b"R1"
    decision = session.begin_run("ship")
    session.commit_run(decision, b"R2")
    assert relay.calls == [(JOB, 1, "ship#0", "run", None, b"R2")]


def test_an_unreadable_snapshot_is_retryable():
    with pytest.raises(StepUnavailableError) as raised:
        open_session(Relay(), snap=b"no line feed")
    assert str(raised.value) == "the step snapshot for job job-1 has no metadata line"


class NotAMapping:
    pass


@pytest.mark.parametrize(
    "ack, error, text",
    [
        ({"ok": False, "failure": "permanent", "error": "step refused for good"}, StepError, "step refused for good"),
        ({"ok": False, "failure": "superseded", "error": "moved on"}, StepSupersededError,
         "execution claim lost for job job-1"),
        ({"ok": False, "failure": "retryable", "error": "try later"}, StepUnavailableError, "try later"),
        ({"ok": False, "failure": "unheard-of", "error": "try later"}, StepUnavailableError, "try later"),
        ({"ok": False}, StepUnavailableError, "a step commit for job job-1 was refused without saying why"),
        ({"ok": None, "error": None, "failure": None}, StepUnavailableError,
         "a step commit for job job-1 was refused without saying why"),
        (NotAMapping(), StepUnavailableError, "a step commit for job job-1 was refused without saying why"),
        ({"ok": "yes"}, StepUnavailableError, "the executor returned an unreadable step ack: TypeError: "),
        ({"ok": False, "failure": 1}, StepUnavailableError, "the executor returned an unreadable step ack: "),
        ({"ok": True, "already": 0}, StepUnavailableError, "the executor returned an unreadable step ack: "),
        (RuntimeError("the link is gone"), StepUnavailableError,
         "step 'charge#0' of job job-1 could not be committed through the executor: RuntimeError: the link is gone"),
    ],
)
def test_a_refused_or_unreadable_acknowledgement_surfaces_as_its_step_error(ack, error, text):
    session = open_session(Relay(ack))
    decision = session.begin_run("charge")
    with pytest.raises(StepError) as raised:
        session.commit_run(decision, b"receipt")
    assert type(raised.value) is error
    assert str(raised.value).startswith(text)
    assert raised.value.should_retry is (error is StepUnavailableError)


def test_a_sleep_is_committed_with_its_deadline_and_settles_on_the_acknowledged_one():
    settled = int(time.time() * 1000) + 3_600_000
    relay = Relay({"ok": True, "wake_at": settled})
    before = int(time.time() * 1000)
    outcome = open_session(relay).sleep_for(60_000, name="nap")
    (job_id, seq, step_key, kind, deadline, result), = relay.calls
    assert (job_id, seq, step_key, kind, result) == (JOB, 0, "nap#0", "sleep", b"")
    assert before + 60_000 <= deadline <= int(time.time() * 1000) + 60_000
    assert (outcome.elapsed, outcome.wake_at, outcome.step_key) == (False, settled, "nap#0")


def test_a_sleep_acknowledged_without_a_deadline_is_retryable():
    with pytest.raises(StepUnavailableError) as raised:
        open_session(Relay({"ok": True})).sleep_for(60_000)
    assert str(raised.value) == "the sleep of job job-1 was acknowledged without a deadline"

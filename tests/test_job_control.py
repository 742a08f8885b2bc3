"""Job control: cancel with its cascade, cancel requests, dependencies, progress and requeue."""

import pytest

from admin_helpers import now_ms, set_running

pytestmark = pytest.mark.backends()


def test_cancel_closes_the_waiting_dependents_transitively(store):
    q = store.open()
    root = q.enqueue("t", b"")
    child = q.enqueue("t", b"", depends_on=[root.id])
    grandchild = q.enqueue("t", b"", depends_on=[child.id])
    assert q.cancel_job(root.id) is True
    assert q.get_job(root.id).status == "cancelled"
    for job in (child, grandchild):
        closed = q.get_job(job.id)
        assert closed.status == "cancelled"
        assert closed.error.startswith("dependency cancelled")
    assert q.cancel_job(root.id) is False


def test_cancel_and_cancel_requests_by_status(store, q):
    pending = q.enqueue("t", b"")
    running = q.enqueue("t", b"")
    set_running(store, running.id)
    assert q.cancel_job(running.id) is False
    assert q.request_cancel(pending.id) is False
    assert q.is_cancel_requested(pending.id) is False
    assert q.request_cancel(running.id) is True
    assert q.is_cancel_requested(running.id) is True
    assert q.request_cancel("no-such-job") is False
    assert q.is_cancel_requested("no-such-job") is False


def test_dependencies_and_dependents(store):
    q = store.open()
    a = q.enqueue("t", b"")
    b = q.enqueue("t", b"")
    c = q.enqueue("t", b"", depends_on=[a.id, b.id])
    assert sorted(q.get_dependencies(c.id)) == sorted([a.id, b.id])
    assert c.id in q.get_dependents(a.id) and c.id in q.get_dependents(b.id)
    assert q.get_dependencies("missing") == [] and q.get_dependents("missing") == []


@pytest.mark.parametrize("progress", [-1, 101])
def test_progress_outside_0_to_100_is_refused_before_storage(store, progress):
    q = store.open()
    job = q.enqueue("t", b"")
    with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
        q.update_progress(job.id, progress)
    assert q.get_job(job.id).progress is None


def test_progress_on_live_missing_and_finished_jobs(store):
    q = store.open()
    live = q.enqueue("t", b"")
    for value in (0, 100):
        assert q.update_progress(live.id, value) is None
        assert q.get_job(live.id).progress == value
    with pytest.raises(RuntimeError, match="^job not found: nope$"):
        q.update_progress("nope", 5)
    done = q.enqueue("t", b"")
    assert q.cancel_job(done.id) is True  # archived
    with pytest.raises(RuntimeError, match="^job not found: "):
        q.update_progress(done.id, 5)
    with pytest.raises(OverflowError):
        q.update_progress(live.id, 2**31)


def test_requeue_puts_a_running_job_back_due_now(store, q):
    job = q.enqueue("t", b"", delay_seconds=3600)
    assert q.requeue_job(job.id) is False
    set_running(store, job.id)
    before = now_ms()
    assert q.requeue_job(job.id) is True
    back = q.get_job(job.id)
    assert back.status == "pending"
    assert before <= back.scheduled_at <= now_ms()


def test_a_namespaced_queue_treats_other_namespaces_as_missing_except_for_requeue(store):
    other = store.open(namespace="b")
    mine = store.open(namespace="a")
    base = other.enqueue("t", b"")
    dependent = other.enqueue("t", b"", depends_on=[base.id])
    running = other.enqueue("t", b"")
    set_running(store, running.id)
    assert mine.cancel_job(base.id) is False
    assert mine.request_cancel(running.id) is False
    assert mine.get_dependencies(dependent.id) == [] and mine.get_dependents(base.id) == []
    with pytest.raises(RuntimeError, match="job not found"):
        mine.update_progress(base.id, 1)
    assert mine.requeue_job(running.id) is True
    assert store.job(running.id)["status"] == 0


# Every method that looks a job (or a dead letter) up by id, given one that no row has: those that
# answer with a value give their "nothing" value, those that cannot raise the one not-found error.
UNKNOWN_ID = "no-such-job"
JOB_NOT_FOUND = f"job not found: {UNKNOWN_ID}"
LOOKUPS = [
    ("get_job", (), None),
    ("cancel_job", (), False),
    ("request_cancel", (), False),
    ("is_cancel_requested", (), False),
    ("requeue_job", (), False),
    ("get_dependencies", (), []),
    ("get_dependents", (), []),
    ("get_job_errors", (), []),
    ("get_task_logs", (), []),
    ("get_replay_history", (), []),
    ("delete_dead", (), False),
    ("update_progress", (50,), RuntimeError),
    ("retry_dead", (), RuntimeError),
    ("replay_job", (), RuntimeError),
]


@pytest.mark.parametrize(("method", "rest", "answer"), LOOKUPS, ids=[m for m, _, _ in LOOKUPS])
def test_a_lookup_of_an_unknown_id_answers_nothing_or_raises_job_not_found(q, method, rest, answer):
    q.enqueue("t", b"")  # a store with a job in it, just not this one
    call = getattr(q, method)
    if answer is RuntimeError:
        with pytest.raises(RuntimeError) as raised:
            call(UNKNOWN_ID, *rest)
        assert type(raised.value) is RuntimeError and str(raised.value) == JOB_NOT_FOUND
    else:
        assert call(UNKNOWN_ID, *rest) == answer

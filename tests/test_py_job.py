"""PyJob: a read-only snapshot of a job, made only by the queue."""

import pytest

import _tarvok
from queue_helpers import execute

ATTRIBUTES = [
    "id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at", "scheduled_at",
    "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
    "namespace", "enqueued_by", "status", "payload_bytes", "result_bytes",
]


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "q.db")


@pytest.fixture
def job(db):
    return _tarvok.ZeRezur(db_path=db).enqueue("send_mail", b"abc", priority=-3)


def test_declares_its_attributes_in_order(job):
    declared = [name for name, value in vars(_tarvok.PyJob).items() if type(value).__name__ == "getset_descriptor"]
    assert declared == ATTRIBUTES
    assert _tarvok.PyJob.__doc__.startswith("Python-visible handle to a queued job.\n\nA copy of the job")
    assert _tarvok.PyJob.payload_bytes.__doc__.startswith("The serialized ``(args, kwargs)`` payload")
    assert _tarvok.PyJob.notes.__doc__.startswith("Pre-encoded canonical JSON for structured notes (≤ 15 fields).")


def test_cannot_be_built_changed_or_extended(job):
    with pytest.raises(TypeError):
        _tarvok.PyJob()
    for name in ("id", "status", "payload_bytes"):
        with pytest.raises(AttributeError):
            setattr(job, name, None)
        with pytest.raises(AttributeError):
            delattr(job, name)
    with pytest.raises(AttributeError):
        job.extra = 1


def test_attributes_are_fresh_objects(job):
    first, second = job.payload_bytes, job.payload_bytes
    assert first == second == b"abc" and first is not second


def test_repr_uses_bare_values(job):
    assert repr(job) == f"PyJob(id={job.id}, task=send_mail, status=pending, priority=-3)"


@pytest.mark.parametrize(
    "code, text", [(0, "pending"), (1, "running"), (2, "complete"), (3, "failed"), (4, "dead"), (5, "cancelled")]
)
def test_status_names(db, job, code, text):
    execute(db, "UPDATE jobs SET status = ? WHERE id = ?", (code, job.id))
    q = _tarvok.ZeRezur(db_path=db, auto_migrate=False)  # a migrating open would archive finished jobs
    shown = q.get_job(job.id)
    assert shown.status == text and text in repr(shown)
    assert job.status == "pending"  # the earlier snapshot does not change

"""Task logs, metrics and job errors."""

import pytest

from admin_helpers import now_ms

pytestmark = pytest.mark.backends()

LOG_KEYS = ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]


def test_written_lines_read_back(store):
    q = store.open()
    before = now_ms()
    assert q.write_task_log("j", "t", "info", "hello", extra='{"k":1}') is None
    q.write_task_log("j", "t", "warn", "")
    lines = q.get_task_logs("j")
    assert list(lines[0]) == LOG_KEYS
    assert [(l["level"], l["message"], l["extra"]) for l in lines] == [("info", "hello", '{"k":1}'), ("warn", "", None)]
    assert before <= lines[-1]["logged_at"] <= now_ms()
    assert q.get_task_logs("other") == []


def test_query_compares_levels_exactly_and_bounds_the_window(store, q):
    q.write_task_log("j", "t", "info", "lower")
    q.write_task_log("j", "t", "INFO", "upper")
    q.write_task_log("j", "u", "info", "other task")
    q.write_task_log("j", "t", "info", "old")
    store.age_log_lines("old", now_ms() - 7_200_000)
    assert [l["message"] for l in q.query_task_logs(task_name="t", level="info")] == ["lower"]
    assert {l["message"] for l in q.query_task_logs()} == {"lower", "upper", "other task"}
    assert len(q.query_task_logs(since_seconds=10_000)) == 4
    assert q.query_task_logs(since_seconds=-60) == []
    assert len(q.query_task_logs(limit=1)) == 1
    assert q.query_task_logs(limit=0) == []
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.query_task_logs(limit=-1)


def test_logs_are_kept_per_namespace(store):
    a = store.open(namespace="a")
    b = store.open(namespace="b")
    a.write_task_log("j", "t", "info", "from a")
    assert b.get_task_logs("j") == [] and b.query_task_logs() == []
    assert [l["message"] for l in store.open().get_task_logs("j")] == ["from a"]


def test_metrics_in_the_window(store, q):
    now = now_ms()
    for i, (task, at) in enumerate((("t", now), ("u", now), ("t", now - 7_200_000))):
        store.put_metric(f"m{i}", task, at)
    metrics = q.get_metrics()
    assert {m["id"] for m in metrics} == {"m0", "m1"}
    assert list(metrics[0]) == ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded",
                                "recorded_at"]
    assert metrics[0]["succeeded"] is True
    assert [m["id"] for m in q.get_metrics(task_name="t", since_seconds=10_000)] == ["m0", "m2"]


def test_job_errors_in_attempt_order_within_the_namespace(store):
    a = store.open(namespace="a")
    job = a.enqueue("t", b"")
    assert a.get_job_errors(job.id) == []
    for attempt in (2, 1):
        store.put_job_error(f"e{attempt}", job.id, attempt, 1)
    errors = a.get_job_errors(job.id)
    assert [e["attempt"] for e in errors] == [1, 2]
    assert list(errors[0]) == ["id", "job_id", "attempt", "error", "failed_at"]
    assert store.open(namespace="b").get_job_errors(job.id) == []

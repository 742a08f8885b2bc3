"""Periodic task registration."""

import time

import pytest

from admin_helpers import now_ms

pytestmark = pytest.mark.backends()

KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]


def test_register_with_defaults_and_list(store, q):
    before = now_ms()
    assert q.register_periodic("p", "task", "*/5 * * * *") is None
    (entry,) = q.list_periodic()
    assert list(entry) == KEYS
    assert (entry["queue"], entry["enabled"], entry["last_run"], entry["timezone"]) == ("default", True, None, None)
    assert before < entry["next_run"] <= before + 5 * 60_000
    assert entry["next_run"] % 60_000 == 0
    assert store.periodic_args_and_zone("p") == (None, None)
    q.register_periodic("z", "task", "0 9 * * *", args=b"\x01\x02", queue="q", timezone="Europe/Berlin")
    assert store.periodic_args_and_zone("z") == (b"\x01\x02", "Europe/Berlin")


def test_redeclaring_keeps_pause_and_last_run_and_moves_next_run_only_on_a_new_schedule(store, q):
    q.register_periodic("p", "task", "0 0 * * *")
    assert q.pause_periodic("p") is True
    store.set_periodic_fields("p", last_run=5, next_run=7)
    q.register_periodic("p", "task2", "0 0 * * *")
    (same,) = q.list_periodic()
    assert (same["task_name"], same["enabled"], same["last_run"], same["next_run"]) == ("task2", False, 5, 7)
    q.register_periodic("p", "task2", "0 12 * * *")
    (moved,) = q.list_periodic()
    assert (moved["enabled"], moved["last_run"]) == (False, 5) and moved["next_run"] > now_ms()
    assert q.resume_periodic("p") is True
    assert q.list_periodic()[0]["enabled"] is True


@pytest.mark.parametrize(
    "cron, zone, text",
    [
        ("not cron", "Mars/Olympus", "config error: invalid timezone 'Mars/Olympus'"),
        ("not cron", None, "config error: invalid cron expression 'not cron': "),
        ("0 0 30 2 *", None, "config error: no next run time for '0 0 30 2 *'"),
    ],
)
def test_schedule_errors_store_nothing(q, cron, zone, text):
    with pytest.raises(ValueError) as raised:
        q.register_periodic("p", "task", cron, timezone=zone)
    assert str(raised.value).startswith(text)
    assert q.list_periodic() == []


def test_schedules_are_per_namespace(store):
    a = store.open(namespace="a")
    b = store.open(namespace="b")
    a.register_periodic("p", "ta", "@hourly")
    b.register_periodic("p", "tb", "@daily")
    assert [e["task_name"] for e in a.list_periodic()] == ["ta"]
    assert a.pause_periodic("p") is True
    assert b.list_periodic()[0]["enabled"] is True
    assert a.delete_periodic("p") is True
    assert a.delete_periodic("p") is False
    assert [e["task_name"] for e in b.list_periodic()] == ["tb"]
    for method in ("delete_periodic", "pause_periodic", "resume_periodic"):
        assert getattr(a, method)("unknown") is False


@pytest.mark.backends("sqlite", "redis")
def test_a_two_second_schedule_fires_on_each_slot_once_across_two_workers(store):
    """Each worker's periodic duty used to run every 60 maintenance ticks (about 12 s), skipping the
    slots between; the two workers racing for each slot must still fire it once. SQLite workers poll
    on a back-off, Redis workers wait on their push listener: the two forms of the run loop."""
    from worker_helpers import ThreadWorker

    fired = []
    first, second = store.open(), store.open()
    first.register_periodic("every-2s", "tick", "*/2 * * * * *")
    tasks = {"tick": lambda: fired.append(time.monotonic())}
    with ThreadWorker(first, tasks), ThreadWorker(second, tasks):
        time.sleep(20)  # the window measured, not a wait for a condition
    slots = [job.unique_key for job in first.list_jobs(limit=100)]
    assert len(slots) == len(set(slots)) >= 9, slots
    # The last slot's job may still be pending when the workers stop.
    assert len(slots) - 1 <= len(fired) <= len(slots), (len(fired), slots)

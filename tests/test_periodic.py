"""Periodic task registration, on every backend that stores periodic tasks."""

import json

import pytest

from admin_helpers import now_ms
from queue_helpers import execute, query

KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]

EVERY_BACKEND = pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
# These read the stored rows back through helpers written for SQLite and Redis.
SQLITE_AND_REDIS = pytest.mark.parametrize("backend", ["sqlite", "redis"])


@pytest.fixture
def q(queue_on):
    return queue_on()


def stored(backend, db, name):
    """The stored args and timezone of the default namespace's task `name`."""
    if backend == "sqlite":
        ((args, zone),) = query(db, "SELECT args, timezone FROM periodic_tasks WHERE name = ?", (name,))
        return args, zone
    doc = periodic_doc(name)
    return (None if doc["args"] is None else bytes(doc["args"])), doc["timezone"]


def periodic_doc(name, change=None):
    """The Redis document of the default namespace's task `name`, after `change` was applied to it."""
    from redis_helpers import keyspace, open_resp

    resp = open_resp()
    key = f"{keyspace()}periodic:-:{name}"
    doc = json.loads(resp.call("GET", key))
    if change:
        change(doc)
        resp.call("SET", key, json.dumps(doc))
    resp.close()
    return doc


@SQLITE_AND_REDIS
def test_register_with_defaults_and_list(backend, db, q):
    before = now_ms()
    assert q.register_periodic("p", "task", "*/5 * * * *") is None
    (entry,) = q.list_periodic()
    assert list(entry) == KEYS
    assert (entry["queue"], entry["enabled"], entry["last_run"], entry["timezone"]) == ("default", True, None, None)
    assert before < entry["next_run"] <= before + 5 * 60_000
    assert entry["next_run"] % 60_000 == 0
    assert stored(backend, db, "p") == (None, None)
    q.register_periodic("z", "task", "0 9 * * *", args=b"\x01\x02", queue="q", timezone="Europe/Berlin")
    assert stored(backend, db, "z") == (b"\x01\x02", "Europe/Berlin")


@SQLITE_AND_REDIS
def test_redeclaring_keeps_pause_and_last_run_and_moves_next_run_only_on_a_new_schedule(backend, db, q):
    q.register_periodic("p", "task", "0 0 * * *")
    assert q.pause_periodic("p") is True
    if backend == "sqlite":
        execute(db, "UPDATE periodic_tasks SET last_run = 5, next_run = 7")
    else:
        periodic_doc("p", lambda doc: doc.update(last_run=5, next_run=7))
    q.register_periodic("p", "task2", "0 0 * * *")
    (same,) = q.list_periodic()
    assert (same["task_name"], same["enabled"], same["last_run"], same["next_run"]) == ("task2", False, 5, 7)
    q.register_periodic("p", "task2", "0 12 * * *")
    (moved,) = q.list_periodic()
    assert (moved["enabled"], moved["last_run"]) == (False, 5) and moved["next_run"] > now_ms()
    assert q.resume_periodic("p") is True
    assert q.list_periodic()[0]["enabled"] is True


@EVERY_BACKEND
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


@EVERY_BACKEND
def test_schedules_are_per_namespace(queue_on):
    a = queue_on(namespace="a")
    b = queue_on(namespace="b")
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

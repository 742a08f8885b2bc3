"""Building a ZeRezur: argument checks in their order, opening SQLite, the contract floor, migrate."""

import inspect
import math
import os

import pytest

import _tarvok
from queue_helpers import WORKFLOW_MIGRATIONS, put_setting, query

ZeRezur = _tarvok.ZeRezur

CONTRACT_TOO_NEW = (
    "storage requires contract 3, but this build speaks contract 2:"
    "          upgrade this process, or lower the floor from one that is already current"
)


def test_signature_lists_every_argument_with_its_default():
    params = inspect.signature(ZeRezur).parameters
    assert list(params) == [
        "db_path", "workers", "default_retry", "default_timeout", "default_priority", "result_ttl",
        "backend", "db_url", "schema", "pool_size", "scheduler_poll_interval_ms", "scheduler_reap_interval",
        "scheduler_cleanup_interval", "scheduler_batch_size", "namespace", "push_dispatch",
        "dlq_auto_retry_delay", "dlq_auto_retry_max", "retention", "auto_migrate", "event_sinks",
        "event_sinks_drain",
    ]
    assert params["db_path"].default == ".tarvok/tarvok.db"
    assert params["event_sinks_drain"].default == 5.0
    assert params["auto_migrate"].default is True
    assert ZeRezur.__doc__.endswith("The core queue engine exposed to Python.")


def test_default_path_opens_and_migrates(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tarvok").mkdir()
    q = ZeRezur()
    assert repr(q) == f"ZeRezur(db_path='.tarvok/tarvok.db', workers={len(os.sched_getaffinity(0))})"
    assert q.is_migrated()


def test_repr_keeps_given_workers(tmp_path):
    path = str(tmp_path / "q.db")
    assert repr(ZeRezur(db_path=path, workers=3)) == f"ZeRezur(db_path='{path}', workers=3)"


def test_missing_directory_is_not_created_and_is_named(tmp_path):
    path = tmp_path / "absent" / "q.db"
    with pytest.raises(RuntimeError) as info:
        ZeRezur(db_path=str(path))
    assert str(info.value) == (
        f"connection pool error: unable to open database file: {path} (its folder {path.parent} does not exist)"
    )
    assert not (tmp_path / "absent").exists()


DB_URL = "postgresql://user:s3cret@127.0.0.1:5432/db"

# (arguments, exception type, message); the message None means only the type is checked.
BAD_ARGUMENTS = [
    (dict(workers=None), TypeError, None),
    (dict(auto_migrate=None), TypeError, None),
    # A number out of range is a ValueError naming the argument, whether or not its width holds it.
    (dict(workers=-1), ValueError, "workers must be from 0 to 1024 (0 means one per available processor), got -1"),
    (dict(workers=1025), ValueError, "workers must be from 0 to 1024 (0 means one per available processor), got 1025"),
    (dict(scheduler_poll_interval_ms=-1), ValueError,
     "scheduler_poll_interval_ms must be from 0 to 86400000 (one day), got -1"),
    (dict(default_retry=2**31), ValueError, "default_retry must be at most 2147483647, got 2147483648"),
    (dict(default_retry=-1), ValueError, "default_retry must be non-negative"),
    (dict(default_priority=-(2**31) - 1), ValueError, "default_priority must be at least -2147483648, got -2147483649"),
    (dict(scheduler_reap_interval=-1), ValueError, "scheduler_reap_interval must be non-negative"),
    (dict(pool_size=2**32), ValueError, "pool_size must be at most 4294967295, got 4294967296"),
    (dict(scheduler_batch_size=2**64), ValueError,
     "scheduler_batch_size must be at most 18446744073709551615, got 18446744073709551616"),
    (dict(dlq_auto_retry_delay=-(2**63) - 1, result_ttl=-1), ValueError, "dlq_auto_retry_delay must be non-negative"),
    (dict(default_timeout=2**63), ValueError, "default_timeout too large, would overflow"),
    (dict(retention={"task_logs": "x"}), TypeError, None),
    (dict(event_sinks_drain=-1.0), ValueError,
     "event_sinks_drain must be a finite, non-negative number of seconds, got -1"),
    (dict(event_sinks_drain=math.nan), ValueError,
     "event_sinks_drain must be a finite, non-negative number of seconds, got NaN"),
    (dict(event_sinks_drain=math.inf), ValueError,
     "event_sinks_drain must be a finite, non-negative number of seconds, got inf"),
    (dict(event_sinks_drain=2.0**64), ValueError,
     "event_sinks_drain must be a finite, non-negative number of seconds, got 18446744073709551616"),
    (dict(event_sinks_drain=-0.5, event_sinks="{"), ValueError,
     "event_sinks_drain must be a finite, non-negative number of seconds, got -0.5"),
    (dict(event_sinks='{"sinks": []}'), ValueError, "events config names no sinks"),
    (dict(event_sinks="{", result_ttl=-1), ValueError, "events config is not valid: "),
    (dict(result_ttl=-1, dlq_auto_retry_delay=-1), ValueError, "result_ttl must be non-negative"),
    (dict(dlq_auto_retry_delay=-1, dlq_auto_retry_max=-1), ValueError, "dlq_auto_retry_delay must be non-negative"),
    (dict(dlq_auto_retry_max=-1, result_ttl=2**62), ValueError, "dlq_auto_retry_max must be non-negative"),
    (dict(result_ttl=2**62, retention={"logs": 1}), ValueError, "result_ttl too large, would overflow"),
    (dict(retention={"logs": 1}), ValueError, "unknown retention table 'logs'"),
    (dict(retention={"task_logs": -5}), ValueError, "retention windows must be non-negative"),
    (dict(retention={"task_logs": 2**62}, dlq_auto_retry_delay=2**62), ValueError,
     "retention window too large, would overflow"),
    (dict(dlq_auto_retry_delay=2**62, backend="Redis"), ValueError,
     "dlq_auto_retry_delay too large, would overflow"),
    (dict(backend="Redis"), ValueError, "Unknown backend: 'Redis'. Available backends: sqlite, postgres, redis."),
    (dict(backend="postgresql"), ValueError, "db_url is required for postgres backend"),
    (dict(backend="redis"), ValueError, "db_url is required for redis backend"),
    (dict(backend="postgres", db_url=DB_URL, pool_size=0), ValueError, "pool_size must be at least 1"),
    (dict(backend="postgres", db_url=DB_URL, schema="a-b"), RuntimeError,
     "config error: Invalid schema name 'a-b': only alphanumeric characters and underscores are allowed"),
    (dict(backend="redis", db_url="redis://:s3cret@127.0.0.1:6379/0"), RuntimeError,
     "config error: Redis connection error: "),
]


@pytest.mark.parametrize("kwargs, kind, message", BAD_ARGUMENTS)
def test_bad_arguments_fail_in_order_before_anything_opens(tmp_path, kwargs, kind, message):
    path = tmp_path / "q.db"
    with pytest.raises(kind) as info:
        ZeRezur(db_path=str(path), **kwargs)
    assert type(info.value) is kind
    if message is not None:
        text = str(info.value)
        assert text.startswith(message) if message.endswith(": ") else text == message
    assert "s3cret" not in str(info.value)
    assert not path.exists()


def test_first_conversion_failure_names_its_argument(tmp_path):
    with pytest.raises(TypeError) as info:
        ZeRezur(str(tmp_path / "q.db"), "four", event_sinks_drain="slow")
    assert info.value.__notes__ == ["while processing 'workers'"]


ACCEPTED = [
    dict(namespace=None),
    dict(event_sinks_drain=0),
    dict(event_sinks_drain=-0.0),
    dict(scheduler_batch_size=0),
    dict(result_ttl=0, dlq_auto_retry_delay=0, dlq_auto_retry_max=0),
    dict(retention={"archived_jobs": 1, "dead_letter": 2, "task_logs": 3, "task_metrics": 4, "job_errors": 5}),
    dict(event_sinks='{"sinks": [{"kind": "http", "name": "hook", "url": "https://x", "allow": ["x"]}]}'),
    dict(backend="sqlite", pool_size=3, schema="ignored"),
]


@pytest.mark.parametrize("kwargs", ACCEPTED)
def test_accepted_arguments(tmp_path, kwargs):
    ZeRezur(db_path=str(tmp_path / "q.db"), **kwargs)




def test_migrate_on_an_unmigrated_file_reports_every_migration_once(tmp_path):
    path = str(tmp_path / "q.db")
    q = ZeRezur(db_path=path, auto_migrate=False)
    assert q.is_migrated() is False
    assert query(path, "SELECT name FROM sqlite_master WHERE type = 'table'") == []
    report = q.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    recorded = [name for (name,) in query(path, "SELECT version FROM schema_migrations ORDER BY version")]
    assert report["applied"] and sorted(report["applied"]) == recorded
    assert report["workflow_applied"] == WORKFLOW_MIGRATIONS
    assert [v for (v,) in query(path, "SELECT version FROM workflow_schema_migrations ORDER BY version")] == (
        WORKFLOW_MIGRATIONS
    )
    assert report["archived_jobs"] == 0 and report["schemaless"] is False
    assert q.is_migrated() is True
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": False}


def test_migrate_on_a_migrated_queue_still_applies_the_workflow_schema_once(tmp_path):
    q = ZeRezur(db_path=str(tmp_path / "q.db"))
    assert q.migrate()["workflow_applied"] == WORKFLOW_MIGRATIONS
    assert q.migrate()["workflow_applied"] == []


@pytest.mark.parametrize(
    "stored, error",
    [
        ("2", None),
        (" 2\n", None),
        ("+2", None),
        ("0", None),
        ("3", CONTRACT_TOO_NEW),
        ("  +3 ", CONTRACT_TOO_NEW),
        ("-1", 'config error: contract:min_sdk holds "-1", which is not a contract level;'
               "              set it to a whole number to repair the floor"),
        ("2.0", None),
        ("", None),
        ("4294967296", None),
    ],
)
def test_contract_floor_at_construction_and_migrate(tmp_path, stored, error):
    path = str(tmp_path / "q.db")
    q = ZeRezur(db_path=path)
    put_setting(path, "contract:min_sdk", stored)
    parsed = stored.strip().lstrip("+")
    if error is None and not (parsed.isdigit() and int(parsed) < 2**32):
        error = (
            f'config error: contract:min_sdk holds "{stored}", which is not a contract level;'
            "              set it to a whole number to repair the floor"
        )
    if error is None:
        ZeRezur(db_path=path)
        q.migrate()
        return
    for call in (lambda: ZeRezur(db_path=path), q.migrate):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == error


def test_contract_floor_is_not_read_from_an_empty_file_that_does_not_migrate(tmp_path):
    path = str(tmp_path / "q.db")
    ZeRezur(db_path=path, auto_migrate=False)
    ZeRezur(db_path=path)  # migrates
    put_setting(path, "contract:min_sdk", "3")
    with pytest.raises(RuntimeError, match="storage requires contract 3"):
        ZeRezur(db_path=path, auto_migrate=False)

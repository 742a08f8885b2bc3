"""A queue on a PostgreSQL schema: opening, migrate reports, the job calls that have real arms, and
the clear refusal of the ones this build does not carry yet."""

import pytest

from conftest import PG_URL
from tarvok import _tarvok

ZeRezur = _tarvok.ZeRezur


@pytest.mark.parametrize("backend", ["postgres", "postgresql"])
def test_opens_a_missing_schema_and_migrates_it_once(pg_schema, backend):
    q = ZeRezur(backend=backend, db_url=PG_URL, schema=pg_schema, auto_migrate=False)
    assert q.is_migrated() is False
    first = q.migrate()
    assert len(first["applied"]) > 0 and first["schemaless"] is False
    assert q.is_migrated() is True
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": False}


@pytest.mark.parametrize("schema, message", [
    ("a-b", "Invalid schema name 'a-b': only alphanumeric characters and underscores are allowed"),
    ("a b", "Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"),
    ("é", "Invalid schema name 'é': only alphanumeric characters and underscores are allowed"),
    ("", "Schema name cannot be empty"),
    ("s" * 64, "Invalid schema name '" + "s" * 64 + "': at most 63 bytes are allowed"),
])
def test_refused_schema_names(schema, message):
    # The port is closed: a name that got as far as connecting would fail with a pool error instead.
    with pytest.raises(RuntimeError) as info:
        ZeRezur(backend="postgres", db_url="postgresql://u:s3cret@127.0.0.1:1/x", schema=schema)
    assert str(info.value) == "config error: " + message


def test_the_public_schema_stays_allowed():
    # Without migrating, so nothing is created in the shared server's public schema.
    ZeRezur(backend="postgres", db_url=PG_URL, schema="public", auto_migrate=False)


def test_unreachable_server_hides_the_password():
    with pytest.raises(RuntimeError) as info:
        ZeRezur(backend="postgres", db_url="postgresql://u:s3cret@127.0.0.1:1/x", schema="s")
    # A refused port is not waited on: the refusal itself, at once.
    assert str(info.value).startswith("connection pool error: ") and "refused" in str(info.value)
    assert "s3cret" not in str(info.value)


def test_job_calls_on_postgres(pg_schema):
    q = ZeRezur(backend="postgres", db_url=PG_URL, schema=pg_schema)
    job = q.enqueue("t", b"payload")
    stored = q.get_job(job.id)
    assert stored.status == "pending"
    q.update_progress(job.id, 40)
    assert q.get_job(job.id).progress == 40
    with pytest.raises(Exception, match="progress must be between 0 and 100"):
        q.update_progress(job.id, 101)
    assert q.stats()["pending"] == 1
    assert q.cancel_job(job.id) is True
    assert q.get_job(job.id).status == "cancelled"
    assert q.cancel_job(job.id) is False
    stats = q.stats()
    assert (stats["pending"], stats["cancelled"]) == (0, 1)


@pytest.mark.backends()
def test_two_queues_on_one_store_share_its_jobs(store):
    first, second = store.open(), store.open()
    job = first.enqueue("t", b"x")
    assert second.get_job(job.id).status == "pending"

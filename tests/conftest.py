"""Shared fixtures: where the real servers are, and how a test reaches them."""

import os

import pytest

from store_helpers import PG_URL, REDIS_URL, pg_rows  # noqa: F401 - the URLs are imported from here by the suites

NATS_URL = os.environ.get("TARVOK_TEST_NATS_URL", "nats://127.0.0.1:4222")


def require_server(name: str, reachable: bool) -> None:
    """Fail under CI when a server is down, skip with the reason elsewhere."""
    if reachable:
        return
    message = f"{name} is not reachable (start it with scripts/services.sh)"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture
def db(tmp_path):
    """The path of a fresh SQLite database file."""
    return str(tmp_path / "q.db")


@pytest.fixture
def q(db):
    """A queue without a namespace on `db`."""
    import _tarvok

    return _tarvok.ZeRezur(db_path=db)


@pytest.fixture
def pg_schema():
    """A fresh schema name on the PostgreSQL server of PG_URL, dropped with its tables after the test."""
    import secrets
    import shutil
    import subprocess

    def psql(sql):
        return subprocess.run(["psql", PG_URL, "-qAtc", sql], capture_output=True, text=True, timeout=30)

    require_server("PostgreSQL", shutil.which("psql") is not None and psql("SELECT 1").returncode == 0)
    name = "tarvok_py_" + secrets.token_hex(8)
    yield name
    psql(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@pytest.fixture
def store_target(request, tmp_path):
    """The store `open_store(backend)` opens, as the target of queue_helpers' query and execute: the
    SQLite file's path, or a PgStore on the test's PostgreSQL schema."""
    from queue_helpers import PgStore

    def target(backend="sqlite"):
        if backend == "sqlite":
            return str(tmp_path / "store.db")
        if backend == "postgres":
            return PgStore(PG_URL, request.getfixturevalue("pg_schema"))
        raise ValueError(f"no SQL target for backend {backend!r}")

    return target


@pytest.fixture
def open_store(request, tmp_path, monkeypatch):
    """Opens queues on one fresh store of a backend: `open_store("postgres", namespace="n")`.

    Every call for one backend reaches the same store, as several processes of one deployment do: a
    SQLite file, a PostgreSQL schema or a Redis key prefix of the test's own, removed afterwards. A
    suite parametrized over backends takes `backend` from `pytest.mark.parametrize("backend", ...)`.
    """
    import _tarvok

    made = {}
    cleanups = []

    def open_queue(backend="sqlite", **kwargs):
        if backend == "sqlite":
            return _tarvok.ZeRezur(db_path=str(tmp_path / "store.db"), **kwargs)
        if backend == "postgres":
            return _tarvok.ZeRezur(backend="postgres", db_url=PG_URL, schema=schema(), **kwargs)
        if backend == "redis":
            prefix()
            return _tarvok.ZeRezur(backend="redis", db_url=REDIS_URL, **kwargs)
        raise ValueError(f"unknown backend {backend!r}")

    def schema():
        if "postgres" not in made:
            made["postgres"] = request.getfixturevalue("pg_schema")
        return made["postgres"]

    def prefix():
        if "redis" not in made:
            from redis_helpers import delete_keyspace, fresh_prefix, open_resp

            client = open_resp()
            made["redis"] = fresh_prefix()
            monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", made["redis"])
            cleanups.append(lambda: (delete_keyspace(client, made["redis"]), client.close()))
        return made["redis"]

    def location(backend):
        """What a worker process opens the same store with (store_helpers.open_location): the SQLite
        file, "postgres:<schema>" or "redis:<key prefix>"."""
        if backend == "sqlite":
            return str(tmp_path / "store.db")
        if backend == "postgres":
            return "postgres:" + schema()
        if backend == "redis":
            return "redis:" + prefix()
        raise ValueError(f"no location for backend {backend!r}")

    def rows(backend, sql, params=()):
        """Rows of a direct read of the store, `?` placeholders bound (SQL backends only)."""
        if backend == "sqlite":
            from queue_helpers import query

            return query(str(tmp_path / "store.db"), sql, params)
        if backend == "postgres":
            return pg_rows(schema(), sql, params)
        raise ValueError(f"no direct reads on backend {backend!r}")

    open_queue.location = location
    open_queue.rows = rows
    yield open_queue
    for cleanup in cleanups:
        cleanup()


@pytest.fixture
def backend():
    """The backend of a test that `pytest.mark.parametrize("backend", ...)` does not choose."""
    return "sqlite"


@pytest.fixture
def queue_on(backend, db, open_store):
    """Opens queues on the test's store of `backend`: `queue_on(namespace="n")`.

    On SQLite the store is the file at `db`, so the direct SQL helpers reach what the queues wrote.
    """
    import _tarvok

    def open_queue(**kwargs):
        if backend == "sqlite":
            return _tarvok.ZeRezur(db_path=db, **kwargs)
        return open_store(backend, **kwargs)

    return open_queue

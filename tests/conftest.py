"""Shared fixtures: where the real servers are, and the test's own store on each backend.

A module (or one case) marked `pytest.mark.backends()` runs each case that takes `backend` on
SQLite, PostgreSQL and Redis; `pytest.mark.backends("sqlite", "redis")` names fewer. The case then
reaches its store through `store` (a `store_helpers.Store`: `store.open(namespace="n")` for
queues, plus the direct reads and writes) and `q` (a queue without a namespace on it).
"""

import os

import pytest

from store_helpers import BACKENDS, PG_URL, REDIS_URL, Store  # noqa: F401 - suites import the URLs from here
from store_helpers import run_psql
from fault_servers import private_postgres, private_redis  # noqa: F401 - fixtures for the fault suites

NATS_URL = os.environ.get("TARVOK_TEST_NATS_URL", "nats://127.0.0.1:4222")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "backends(*names): the backends a case taking `backend` runs on (all three when none is named)")


def pytest_generate_tests(metafunc):
    if "backend" not in metafunc.fixturenames:
        return
    for marker in metafunc.definition.iter_markers("parametrize"):
        names = marker.args[0] if marker.args else marker.kwargs.get("argnames", "")
        if "backend" in ([n.strip() for n in names.split(",")] if isinstance(names, str) else names):
            return  # the case chose its backends itself
    marker = metafunc.definition.get_closest_marker("backends")
    if marker is not None:
        metafunc.parametrize("backend", marker.args or BACKENDS)


def require_server(name: str, reachable: bool) -> None:
    """Fail under CI when a server is down, skip with the reason elsewhere."""
    if reachable:
        return
    message = f"{name} is not reachable (start it with scripts/services.sh)"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture
def backend():
    """The backend of a case that no `backends` marker or parametrization chooses."""
    return "sqlite"


@pytest.fixture
def pg_schema():
    """A fresh schema name on the PostgreSQL server of PG_URL, dropped with its tables after the test."""
    import secrets
    import shutil

    def psql(sql):
        return run_psql([PG_URL, "-qAtc", sql], timeout=30)

    require_server("PostgreSQL", shutil.which("psql") is not None and psql("SELECT 1").returncode == 0)
    name = "tarvok_py_" + secrets.token_hex(8)
    yield name
    psql(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@pytest.fixture
def stores(request, tmp_path, monkeypatch):
    """The test's store of a named backend, made on first use: `stores("redis")`. A SQLite file, a
    PostgreSQL schema (`pg_schema`) or a Redis key prefix of the test's own, removed afterwards."""
    made = {}
    cleanups = []

    def store_of(name):
        if name in made:
            return made[name]
        if name == "sqlite":
            made[name] = Store(name, str(tmp_path / "store.db"))
        elif name == "postgres":
            made[name] = Store(name, "postgres:" + request.getfixturevalue("pg_schema"))
        elif name == "redis":
            from redis_helpers import delete_keyspace, fresh_prefix, open_resp

            resp = open_resp()
            prefix = fresh_prefix()
            monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", prefix)
            cleanups.append(lambda: (delete_keyspace(resp, prefix), resp.close()))
            made[name] = Store(name, "redis:" + prefix, resp)
        else:
            raise ValueError(f"unknown backend {name!r}")
        return made[name]

    yield store_of
    for cleanup in cleanups:
        cleanup()


@pytest.fixture
def store(stores, backend):
    """The test's store of its `backend`."""
    return stores(backend)


@pytest.fixture
def open_store(stores):
    """Opens queues on the test's store of a named backend: `open_store("postgres", namespace="n")`.
    `open_store.location(name)` is what another process opens the same store with."""

    def open_queue(name="sqlite", **kwargs):
        return stores(name).open(**kwargs)

    open_queue.location = lambda name: stores(name).location
    return open_queue


@pytest.fixture
def db(stores):
    """The path of the test's SQLite database file (the `sqlite` store)."""
    return stores("sqlite").location


@pytest.fixture
def q(store):
    """A queue without a namespace on the test's store."""
    return store.open()

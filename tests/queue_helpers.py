"""Direct reads and writes of a queue's store, for what the queue API does not show: a SQLite file
(its path) or a PostgreSQL schema (a PgStore). Statements use "?" placeholders on both."""

import re
import sqlite3
import subprocess
from contextlib import closing

import pytest

# The workflow store's migrations in the order migrate() reports them under "workflow_applied".
WORKFLOW_MIGRATIONS = [
    "0001_workflow_initial",
    "0002_workflow_indexes",
    "0003_workflow_run_namespace",
    "0004_workflow_drop_fan_in_data",
    "0005_workflow_run_trace_context",
]


_NULL = "\x02null\x02"


class PgStore:
    """A PostgreSQL schema as the target of query and execute; the statements run through psql, with
    the parameters written as literals."""

    def __init__(self, url, schema):
        self.url = url
        self.schema = schema

    def run(self, sql, params=()):
        values = iter(params)
        text = re.sub(r"\?", lambda _: pg_literal(next(values)), sql)
        script = f'SET search_path TO "{self.schema}";\n{text};'
        done = subprocess.run(
            ["psql", self.url, "-qAt", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-P", f"null={_NULL}", "-c", script],
            capture_output=True, text=True, timeout=60,
        )
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr.strip()}")
        rows = []
        for line in done.stdout.splitlines():
            if line == "SET":
                continue
            rows.append(tuple(pg_value(v) for v in line.split("\x1f")))
        return rows


def pg_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return f"decode('{bytes(value).hex()}', 'hex')"
    return "'" + str(value).replace("'", "''") + "'"


def pg_value(text):
    if text == _NULL:
        return None
    if re.fullmatch(r"-?[0-9]+", text):
        return int(text)
    return {"t": True, "f": False}.get(text, text)


def backend_fixtures():
    """The `q` and `db` fixtures of a module parametrized over `backend`: a queue on
    open_store(backend) and the store_target it writes to. `q, db = backend_fixtures()`."""

    @pytest.fixture
    def q(open_store, backend):
        return open_store(backend)

    @pytest.fixture
    def db(q, store_target, backend):
        return store_target(backend)

    return q, db


def is_pg(target):
    return isinstance(target, PgStore)


def query(target, sql, params=()):
    if is_pg(target):
        return target.run(sql, params)
    with closing(sqlite3.connect(target)) as conn:
        return conn.execute(sql, params).fetchall()


def execute(target, sql, params=()):
    if is_pg(target):
        target.run(sql, params)
        return
    with closing(sqlite3.connect(target)) as conn:
        conn.execute(sql, params)
        conn.commit()


def job_count(path):
    return query(path, "SELECT COUNT(*) FROM jobs")[0][0]


def put_setting(path, key, value):
    execute(
        path,
        "INSERT INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = 0",
        (key, value),
    )

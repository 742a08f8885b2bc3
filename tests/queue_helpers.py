"""Direct reads and writes of a queue's SQLite file, for what the queue API does not show."""

import sqlite3
from contextlib import closing


# The workflow store's migrations in the order migrate() reports them under "workflow_applied".
WORKFLOW_MIGRATIONS = [
    "0001_workflow_initial",
    "0002_workflow_indexes",
    "0003_workflow_run_namespace",
    "0004_workflow_drop_fan_in_data",
    "0005_workflow_run_trace_context",
]


def query(path, sql, params=()):
    with closing(sqlite3.connect(path)) as conn:
        return conn.execute(sql, params).fetchall()


def execute(path, sql, params=()):
    with closing(sqlite3.connect(path)) as conn:
        conn.execute(sql, params)
        conn.commit()


def job_count(path):
    return query(path, "SELECT COUNT(*) FROM jobs")[0][0]


def put_setting(path, key, value):
    execute(
        path,
        "INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0)",
        (key, value),
    )

"""Direct reads and writes for suites that name their store by a SQLite file's path; a
`store_helpers.Store` passes through as it is, so the same helpers serve the other backends."""

from store_helpers import Store

# The workflow store's migrations in the order migrate() reports them under "workflow_applied".
WORKFLOW_MIGRATIONS = [
    "0001_workflow_initial",
    "0002_workflow_indexes",
    "0003_workflow_run_namespace",
    "0004_workflow_drop_fan_in_data",
    "0005_workflow_run_trace_context",
]


def as_store(target):
    """A Store, or the store of the SQLite file at the path `target`."""
    return target if isinstance(target, Store) else Store("sqlite", str(target))


def query(target, sql, params=()):
    return as_store(target).rows(sql, params)


def execute(target, sql, params=()):
    as_store(target).execute(sql, params)


def job_count(target):
    return as_store(target).live_job_count()


def put_setting(target, key, value):
    as_store(target).put_setting(key, value)

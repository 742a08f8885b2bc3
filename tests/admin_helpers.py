"""Fixtures for the administration tests: rows put straight into a queue's store (a SQLite file or
a PgStore), for the states only a worker would otherwise reach (running, finished, dead, registered)."""

import contextlib
import logging
import threading
import time

from queue_helpers import execute, is_pg, query


def now_ms():
    return time.time_ns() // 1_000_000


def set_running(path, job_id):
    execute(path, "UPDATE jobs SET status = 1, started_at = ? WHERE id = ?", (now_ms(), job_id))


def finish(path, job_id, status, completed_at, error=None):
    """Closes a live job with a final status code and archives it."""
    execute(
        path,
        "UPDATE jobs SET status = ?, completed_at = ?, error = ? WHERE id = ?",
        (status, completed_at, error, job_id),
    )
    archived = query(path, "SELECT COUNT(*) FROM archived_jobs WHERE id = ?", (job_id,))[0][0]
    if not archived:
        columns = table_columns(path, "archived_jobs")
        live = set(table_columns(path, "jobs"))
        shared = ", ".join(c for c in columns if c in live)
        execute(path, f"INSERT INTO archived_jobs ({shared}) SELECT {shared} FROM jobs WHERE id = ?", (job_id,))
        execute(path, "DELETE FROM jobs WHERE id = ?", (job_id,))


def table_columns(path, table):
    if is_pg(path):
        return [r[0] for r in query(path, "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                          "current_schema() AND table_name = ? ORDER BY ordinal_position", (table,))]
    return [r[1] for r in query(path, f"PRAGMA table_info({table})")]


def add_dead(path, dead_id, job_id="j", task="t", failed_at=None, namespace=None, metadata=None, error=None,
             dlq_retry_count=0, queue="default", payload=b"p"):
    execute(
        path,
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
        "metadata, priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed) "
        "VALUES (?, ?, ?, ?, ?, ?, 3, ?, ?, 0, 3, 300000, ?, ?, FALSE)",
        (dead_id, job_id, queue, task, payload, error, now_ms() if failed_at is None else failed_at, metadata,
         namespace, dlq_retry_count),
    )


def kill(path, job_id, dead_id):
    """The job dies: a dead-letter row made from it as the store makes one (retry count from the
    job's metadata), and the live row goes."""
    if is_pg(path):
        count, origin = "(metadata::jsonb->>'__dlq_retry_count')::int", "metadata::jsonb->>'__origin_job_id'"
    else:
        count, origin = "json_extract(metadata, '$.__dlq_retry_count')", "json_extract(metadata, '$.__origin_job_id')"
    execute(
        path,
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
        "metadata, priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed, origin_job_id) "
        "SELECT ?, id, queue, task_name, payload, 'boom', retry_count, ?, metadata, priority, max_retries, "
        f"timeout_ms, namespace, COALESCE({count}, 0), FALSE, {origin} FROM jobs WHERE id = ?",
        (dead_id, now_ms(), job_id),
    )
    execute(path, "DELETE FROM jobs WHERE id = ?", (job_id,))


@contextlib.contextmanager
def engine_log(logger_name):
    """The records the engine hands to one Python logger while the block runs. Records arrive from
    the bridge's own thread: `arrived` is set by the first."""
    import _tarvok

    records, arrived = [], threading.Event()

    class Capture(logging.Handler):
        def emit(self, record):
            records.append(record)
            arrived.set()

    logger = logging.getLogger(logger_name)
    handler = Capture(logging.NOTSET)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    _tarvok.init_logging()
    try:
        yield records, arrived
    finally:
        logger.removeHandler(handler)

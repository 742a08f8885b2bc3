"""Fixtures for the administration tests: states put straight into a queue's store (a Store, or a
SQLite file's path), which only a worker would otherwise reach (running, finished, dead)."""

import contextlib
import json
import logging
import threading
import time

from queue_helpers import as_store
from store_helpers import STATUS_CODES, namespace_key_segment, status_code

STATUS_NAMES = {code: name.capitalize() for name, code in STATUS_CODES.items()}


def now_ms():
    return time.time_ns() // 1_000_000


def at_the_millisecond(target_ms, call):
    """Runs `call()` as the clock turns to the millisecond `target_ms`, so a cut-off it takes from
    the clock is that millisecond or later. Answers (its answer, whether it ended within that
    millisecond), or None when the clock was past it before the call."""
    while now_ms() < target_ms:
        pass
    if now_ms() != target_ms:
        return None
    answer = call()
    return answer, now_ms() == target_ms


def cutoff_takes_its_own_millisecond(remove_at_cutoff):
    """Whether a sweep with the cut-off "now" removes what is dated exactly at its cut-off.
    `remove_at_cutoff(target_ms)` dates one item at target_ms and returns
    (callable that sweeps and answers the count removed, callable that clears the item)."""
    for _ in range(100):
        # Far enough ahead that dating the item (psql on PostgreSQL) ends before it, even under load.
        target = now_ms() + 250
        sweep, clear = remove_at_cutoff(target)
        outcome = at_the_millisecond(target, sweep)
        clear()
        if outcome is None:
            continue
        removed, exact = outcome
        # Kept although the cut-off was at or after its date: the cut-off was its date, exclusive.
        if exact or removed == 0:
            return removed == 1
    raise AssertionError("no sweep ran within the millisecond of its cut-off")


def set_running(target, job_id):
    """Marks a pending job Running, as a claim does."""
    store = as_store(target)
    if store.is_sql:
        store.execute("UPDATE jobs SET status = 1, started_at = ? WHERE id = ?", (now_ms(), job_id))
        return
    job = store.doc("job", job_id)
    job.update(status="Running", started_at=now_ms())
    store.put_doc(job, "job", job_id)
    resp = store.resp
    resp.call("ZREM", store.key("queue", job["queue"], "pending"), job_id)
    resp.call("SREM", store.key("jobs:status", 0), job_id)
    resp.call("SADD", store.key("jobs:status", 1), job_id)


def finish(target, job_id, status, completed_at, error=None):
    """Closes a live job with a final status code and archives it."""
    store = as_store(target)
    if store.is_sql:
        store.execute(
            "UPDATE jobs SET status = ?, completed_at = ?, error = ? WHERE id = ?",
            (status, completed_at, error, job_id),
        )
        archived = store.rows("SELECT COUNT(*) FROM archived_jobs WHERE id = ?", (job_id,))[0][0]
        if not archived:
            live = set(store.columns("jobs"))
            shared = ", ".join(c for c in store.columns("archived_jobs") if c in live)
            store.execute(f"INSERT INTO archived_jobs ({shared}) SELECT {shared} FROM jobs WHERE id = ?", (job_id,))
            store.execute("DELETE FROM jobs WHERE id = ?", (job_id,))
        return
    # The moves of the backend's archive step: out of every live index, into the archived ones.
    job = store.doc("job", job_id)
    previous = status_code(job["status"])
    job.update(status=STATUS_NAMES[status], completed_at=completed_at, error=error)
    resp, key, ns = store.resp, store.key, namespace_key_segment(job["namespace"])
    resp.call("DEL", key("job", job_id))
    resp.call("SREM", key("jobs:status", previous), job_id)
    resp.call("SREM", key("jobs:by_queue", job["queue"]), job_id)
    resp.call("SREM", key("jobs:by_task", job["task_name"]), job_id)
    resp.call("SREM", key("jobs:by_ns", ns), job_id)
    resp.call("ZREM", key("jobs:all"), job_id)
    resp.call("ZREM", key("queue", job["queue"], "pending"), job_id)
    store.put_doc(job, "archived", job_id)
    resp.call("SADD", key("archived:status", status), job_id)
    resp.call("SADD", key("archived:by_queue", job["queue"]), job_id)
    at = now_ms() if completed_at is None else completed_at
    resp.call("ZADD", key("archived:all"), at, job_id)
    resp.call("ZADD", key("archived:by_ns", ns), at, job_id)
    if job["result_ttl_ms"] is not None:
        resp.call("ZADD", key("archived:expiry"), at + job["result_ttl_ms"], job_id)


def add_dead(target, dead_id, job_id="j", task="t", failed_at=None, namespace=None, metadata=None, error=None,
             dlq_retry_count=0, queue="default", payload=b"p", origin_job_id=None):
    """A dead letter of a job that never lived here."""
    store = as_store(target)
    failed_at = now_ms() if failed_at is None else failed_at
    if store.is_sql:
        store.execute(
            "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
            "metadata, priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed, origin_job_id) "
            "VALUES (?, ?, ?, ?, ?, ?, 3, ?, ?, 0, 3, 300000, ?, ?, FALSE, ?)",
            (dead_id, job_id, queue, task, payload, error, failed_at, metadata, namespace, dlq_retry_count,
             origin_job_id),
        )
        return
    entry = {"id": dead_id, "original_job_id": job_id, "queue": queue, "task_name": task, "payload": list(payload),
             "error": error, "retry_count": 3, "failed_at": failed_at, "metadata": metadata, "notes": None,
             "priority": 0, "max_retries": 3, "timeout_ms": 300000, "result_ttl_ms": None, "namespace": namespace,
             "dlq_retry_count": dlq_retry_count, "shed": False, "origin_job_id": origin_job_id,
             "job_metadata": None, "enqueued_by": None}
    store.put_doc(entry, "dlq", dead_id)
    store.resp.call("ZADD", store.key("dlq:all"), failed_at, dead_id)
    store.resp.call("ZADD", store.key("dlq:by_ns", namespace_key_segment(namespace)), failed_at, dead_id)


def kill(target, job_id, dead_id):
    """The job dies: a dead letter made from it as the store makes one (retry count and origin from
    the job's metadata), and the live job goes."""
    store = as_store(target)
    if store.is_sql:
        if store.backend == "postgres":
            count, origin = "(metadata::jsonb->>'__dlq_retry_count')::int", "metadata::jsonb->>'__origin_job_id'"
        else:
            count = "json_extract(metadata, '$.__dlq_retry_count')"
            origin = "json_extract(metadata, '$.__origin_job_id')"
        store.execute(
            "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
            "metadata, priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed, origin_job_id) "
            "SELECT ?, id, queue, task_name, payload, 'boom', retry_count, ?, metadata, priority, max_retries, "
            f"timeout_ms, namespace, COALESCE({count}, 0), FALSE, {origin} FROM jobs WHERE id = ?",
            (dead_id, now_ms(), job_id),
        )
        store.execute("DELETE FROM jobs WHERE id = ?", (job_id,))
        return
    job = store.doc("job", job_id)
    recorded = json.loads(job["metadata"]) if job["metadata"] else {}
    add_dead(store, dead_id, job_id=job_id, task=job["task_name"], namespace=job["namespace"],
             metadata=job["metadata"], error="boom", dlq_retry_count=recorded.get("__dlq_retry_count", 0),
             queue=job["queue"], payload=bytes(job["payload"]), origin_job_id=recorded.get("__origin_job_id"))
    finish(store, job_id, STATUS_CODES["dead"], now_ms(), error="boom")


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

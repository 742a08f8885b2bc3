"""Retention reports: the published report and the dry run."""

import json
import logging

import pytest

from admin_helpers import add_dead, engine_log, finish, now_ms
from backend_differences import expect

pytestmark = pytest.mark.backends()

DEFAULTS = {"archived_jobs_ttl_ms": 604800000, "dead_letter_ttl_ms": 2592000000, "task_logs_ttl_ms": 259200000,
            "task_metrics_ttl_ms": 604800000, "job_errors_ttl_ms": 604800000}
OFF = dict.fromkeys(DEFAULTS)


REPORT = {"enabled": True, "defaulted": False, "namespace": "default", "reported_at": 5,
          "windows": {"archived_jobs_ttl_ms": 1, "dead_letter_ttl_ms": 2, "task_logs_ttl_ms": None,
                      "task_metrics_ttl_ms": 4, "job_errors_ttl_ms": 5}}


def test_effective_retention_normalises_the_published_report(store, q):
    assert q.effective_retention() is None
    shuffled = {"extra": 1, **{k: REPORT[k] for k in reversed(list(REPORT))}}
    shuffled["windows"] = {k: v for k, v in REPORT["windows"].items() if v is not None}
    store.put_setting("retention:effective:default", json.dumps(shuffled))
    assert q.effective_retention() == json.dumps(REPORT, separators=(",", ":"))
    named = store.open(namespace="n")
    assert named.effective_retention() is None
    # A namespace that happens to be called "default" has a report of its own.
    assert store.open(namespace="default").effective_retention() is None


@pytest.mark.parametrize("stored", ["not json", json.dumps({k: v for k, v in REPORT.items() if k != "windows"})])
def test_an_unreadable_report_is_logged_and_reads_as_none(store, q, stored):
    with engine_log("tarvok_core.scheduler.retention") as (records, arrived):
        store.put_setting("retention:effective:default", stored)
        assert q.effective_retention() is None
        assert arrived.wait(10)
    messages = [r.getMessage() for r in records]
    assert len(messages) == 1
    assert messages[0].startswith("published retention document for default is unparseable: ")
    assert records[0].levelno == logging.WARNING


def preview(queue, *args):
    doc = json.loads(queue.dry_run_retention(*args))
    assert list(doc) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
    assert list(doc["counts"]) == ["archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"]
    assert doc["total"] == sum(doc["counts"].values())
    return doc


def test_dry_run_with_every_window_off_counts_only_own_ttl_rows(store, q):
    expired = q.enqueue("t", b"", result_ttl=1)
    finish(store, expired.id, 2, now_ms() - 10_000)
    kept = q.enqueue("t", b"")
    finish(store, kept.id, 2, now_ms() - 10_000)
    add_dead(store, "d1", failed_at=now_ms() - 10_000)
    store.set_dead_letter_fields("d1", result_ttl_ms=1)
    q.write_task_log("j", "t", "info", "m")
    doc = preview(q, {})
    assert (doc["enabled"], doc["defaulted"], doc["namespace"], doc["windows"]) == (False, False, "default", OFF)
    assert doc["counts"] == {"archived_jobs": 1, "dead_letter": 1, "task_logs": 0, "task_metrics": 0,
                             "job_errors": 0}


@pytest.mark.parametrize(
    "make, argument, windows, defaulted",
    [
        (dict(), None, DEFAULTS, True),
        (dict(result_ttl=60), None, dict.fromkeys(DEFAULTS, 60000), False),
        (dict(retention={"task_logs": 10}), None, {**OFF, "task_logs_ttl_ms": 10000}, False),
        (dict(result_ttl=60), {"task_logs": 0}, {**OFF, "task_logs_ttl_ms": 0}, False),
    ],
)
def test_dry_run_resolves_the_windows(store, make, argument, windows, defaulted):
    queue = store.open(namespace="n", **make)
    queue.write_task_log("j", "t", "info", "m")
    doc = preview(queue, argument) if argument is not None else preview(queue)
    assert (doc["windows"], doc["defaulted"], doc["namespace"]) == (windows, defaulted, "n")
    assert doc["enabled"] is True
    assert doc["counts"]["task_metrics"] == 0 and doc["counts"]["job_errors"] == 0


@pytest.mark.parametrize("bad, error", [({"nope": 1}, ValueError), ({"task_logs": -1}, ValueError),
                                        ({"task_logs": 2**62}, ValueError), ([1], TypeError)])
def test_dry_run_refuses_a_bad_retention_dict(q, bad, error):
    with pytest.raises(error):
        q.dry_run_retention(bad)


def test_a_log_line_logged_exactly_at_the_dry_run_cutoff(backend, store, q):
    q.write_task_log("j", "t", "info", "edge")
    for _ in range(200):
        target = now_ms() + 200
        store.age_log_lines("edge", target)
        while now_ms() < target:
            pass
        doc = preview(q, {"task_logs": 0})  # it reports the time it cut at
        if doc["reference_time"] == target:
            break
    else:
        pytest.fail("no dry run cut at the line's millisecond")
    assert doc["counts"]["task_logs"] == int(expect("task_log_purge_takes_the_cutoff", backend))

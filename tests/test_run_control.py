"""Run control: a stop request lives exactly as long as the runs it was aimed at."""

import logging
import time

import pytest

import _tarvok_probe as probe
from queue_helpers import execute, query


@pytest.fixture
def q(tmp_path):
    # The probe module carries its own ZeRezur class so the test can read the run control.
    return probe.ZeRezur(db_path=str(tmp_path / "q.db"))


def stopped(q, *workers):
    return [probe.drain_requested(q, w) for w in workers]


def test_shutdown_before_the_run_starts_is_kept(q):
    q.request_shutdown()
    q.begin_run()
    assert stopped(q, "a", "b") == [True, True]
    q.end_run()
    assert stopped(q, "a", "b") == [False, False]


def test_request_outlives_all_but_the_last_run(q):
    q.begin_run()
    q.begin_run()
    q.request_shutdown()
    q.end_run()
    assert stopped(q, "a") == [True]
    q.end_run()
    assert stopped(q, "a") == [False]


@pytest.fixture
def capture_log():
    """capture_log(name) starts recording the Python logger `name` and returns a reader of what the
    bridge delivered to it, as (level, message) pairs."""
    attached = []

    def capture(name):
        records = []

        class Capture(logging.Handler):
            def emit(self, record):
                records.append((record.levelno, record.getMessage()))

        logger = logging.getLogger(name)
        handler = Capture(logging.NOTSET)
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        attached.append((logger, handler))
        probe.init_logging()

        def read():
            probe.flush_logs()
            return list(records)

        return read

    yield capture
    for logger, handler in attached:
        logger.removeHandler(handler)


def test_drain_stops_only_its_worker_until_the_last_run_ends(q, capture_log):
    read_log = capture_log("_tarvok.py_queue.worker")
    q.begin_run()
    assert probe.mark_draining(q, "a") is True
    assert probe.mark_draining(q, "a") is False
    assert stopped(q, "a", "b") == [True, False]
    q.end_run()
    assert stopped(q, "a") == [False]
    probe.mark_draining(q, "a")  # a new entry after the run ended is announced again
    message = "[tarvok] drain requested: finishing running tasks, then stopping"
    assert read_log() == [(logging.INFO, message)] * 2


def test_end_without_begin_leaves_nothing_behind(q):
    q.request_shutdown()
    probe.mark_draining(q, "a")
    assert q.end_run() is None
    assert stopped(q, "a") == [False]
    q.begin_run()
    q.request_shutdown()
    q.end_run()  # the count went back to 0, not below
    assert stopped(q, "a") == [False]


def test_methods_take_no_arguments(q):
    with pytest.raises(TypeError):
        q.begin_run(1)


def test_one_reaper_per_storage_until_its_lock_runs_out(tmp_path):
    path = str(tmp_path / "q.db")
    a, b = probe.ZeRezur(db_path=path), probe.ZeRezur(db_path=path)
    assert probe.reaper_election(a, "worker-a") is True
    assert probe.reaper_election(b, "worker-b") is False
    assert probe.reaper_election(a, "worker-a") is True  # renewal
    (expires_at,) = query(path, "SELECT expires_at FROM distributed_locks WHERE lock_name = 'tarvok:reaper'")[0]
    assert expires_at - time.time() * 1000 > 14000
    execute(path, "UPDATE distributed_locks SET expires_at = 0 WHERE lock_name = 'tarvok:reaper'")
    assert probe.reaper_election(b, "worker-b") is True
    assert probe.reaper_election(a, "worker-a") is False


def now_ms():
    return time.time_ns() // 1_000_000


def add_worker(path, worker_id, last_heartbeat):
    execute(path, "INSERT INTO workers (worker_id, last_heartbeat) VALUES (?, ?)", (worker_id, last_heartbeat))


def test_only_the_leader_reaps_dead_workers(tmp_path):
    path = str(tmp_path / "q.db")
    a, b = probe.ZeRezur(db_path=path), probe.ZeRezur(db_path=path)
    add_worker(path, "worker-a", now_ms())
    add_worker(path, "silent", now_ms() - 31000)
    assert probe.reap_dead_workers(a, "worker-a") == ["silent"]
    add_worker(path, "silent-too", 0)
    assert probe.reap_dead_workers(b, "worker-b") == []
    assert probe.reap_dead_workers(a, "worker-a") == ["silent-too"]
    assert [w for (w,) in query(path, "SELECT worker_id FROM workers")] == ["worker-a"]


def test_a_failed_election_is_an_error(tmp_path):
    path = str(tmp_path / "q.db")
    q = probe.ZeRezur(db_path=path)
    execute(path, "DROP TABLE distributed_locks")
    with pytest.raises(RuntimeError, match="^storage error: "):
        probe.reap_dead_workers(q, "worker-a")


def test_ephemeral_subscription_sweep(tmp_path):
    path = str(tmp_path / "q.db")
    q = probe.ZeRezur(db_path=path)
    add_worker(path, "live", now_ms())
    for name, owner, durable in [("s1", "gone", 0), ("s2", "live", 0), ("s3", "gone", 1), ("s4", "gone", 0)]:
        execute(
            path,
            "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, durable, owner_worker_id,"
            " created_at) VALUES ('t', ?, 'task', ?, ?, 0)",
            (name, durable, owner),
        )
    assert probe.reaper_election(q, "other") is True
    assert probe.reap_ephemeral_subscriptions(q, "live") == 0  # not the leader: no sweep
    # Without a worker id it sweeps whoever leads; an ephemeral subscription goes with its owner, a
    # durable one stays.
    assert probe.reap_ephemeral_subscriptions(q) == 2
    assert query(path, "SELECT subscription_name FROM topic_subscriptions ORDER BY 1") == [("s2",), ("s3",)]

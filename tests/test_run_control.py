"""Run control: a stop request lives exactly as long as the runs it was aimed at."""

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


def test_drain_stops_only_its_worker_until_the_last_run_ends(q):
    q.begin_run()
    assert probe.mark_draining(q, "a") is True
    assert probe.mark_draining(q, "a") is False
    assert stopped(q, "a", "b") == [True, False]
    q.end_run()
    assert stopped(q, "a") == [False]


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

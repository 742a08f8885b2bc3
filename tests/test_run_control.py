"""Run control: a stop request lives exactly as long as the runs it was aimed at."""

import pytest

import _tarvok_probe as probe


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

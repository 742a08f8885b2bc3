"""Queue statistics, pauses and the bulk purges."""

import pytest

from admin_helpers import add_dead, finish, now_ms, set_running

pytestmark = pytest.mark.backends()

KEYS = ["pending", "running", "completed", "failed", "dead", "cancelled"]


def test_empty_database(store):
    q = store.open()
    stats = q.stats()
    assert list(stats) == KEYS and set(stats.values()) == {0}
    assert q.stats_all_queues() == {}
    assert q.count_pending_by_queue("a") == 0


def test_counts_by_queue_and_status_live_and_archived(store, q):
    q.enqueue("t", b"", queue="a")
    q.enqueue("t", b"", queue="a")
    done = q.enqueue("t", b"", queue="b")
    finish(store, done.id, 2, now_ms())
    q.enqueue("t", b"", queue="b")
    assert q.stats_by_queue("a") == dict(zip(KEYS, [2, 0, 0, 0, 0, 0]))
    assert q.count_pending_by_queue("b") == 1
    by_queue = q.stats_all_queues()
    assert set(by_queue) == {"a", "b"}
    assert list(by_queue["b"]) == KEYS and by_queue["b"]["completed"] == 1
    assert q.stats()["pending"] == 3


def test_pending_count_spans_namespaces_while_stats_do_not(store):
    a = store.open(namespace="a")
    b = store.open(namespace="b")
    a.enqueue("t", b"", queue="work")
    b.enqueue("t", b"", queue="work")
    assert a.count_pending_by_queue("work") == 2
    assert a.stats_by_queue("work")["pending"] == 1


def test_pause_and_resume_per_namespace(store, q):
    other = store.open(namespace="other")
    assert q.pause_queue("a") is None
    q.pause_queue("a")
    assert q.list_paused_queues() == ["a"]
    assert other.list_paused_queues() == []
    assert q.resume_queue("a") is None
    assert q.list_paused_queues() == []
    q.resume_queue("never-paused")


def test_purge_queue_and_revoke_task_close_pending_jobs_in_every_namespace(store):
    q, other = store.open(), store.open(namespace="n")
    pending = [q.enqueue("t", b"", queue="a"), q.enqueue("t", b"", queue="a"), other.enqueue("t", b"", queue="a")]
    running = q.enqueue("t", b"", queue="a")
    set_running(store, running.id)
    assert q.purge_queue("a") == 3
    for job in pending:
        closed = store.job(job.id, archived=True)
        assert (closed["status"], closed["error"]) == (5, "purged")
    assert q.get_job(running.id).status == "running"
    assert q.purge_queue("a") == 0

    revoked = [q.enqueue("r", b"", queue="x"), other.enqueue("r", b"", queue="y")]
    q.enqueue("keep", b"", queue="x")
    assert q.revoke_task("r") == 2
    assert [q.get_job(j.id).error for j in revoked[:1]] == ["revoked"]
    assert q.revoke_task("r") == 0


def test_purge_queue_and_revoke_task_cancel_pending_jobs_of_every_namespace(store):
    q = store.open()
    other = store.open(namespace="n")
    pending = [q.enqueue("t", b"", queue="a"), other.enqueue("t", b"", queue="a")]
    kept = q.enqueue("t", b"", queue="b")
    assert q.purge_queue("a") == 2 and q.purge_queue("a") == 0
    assert [(q.get_job(j.id).status, q.get_job(j.id).error) for j in pending] == [("cancelled", "purged")] * 2
    assert q.revoke_task("t") == 1 and q.revoke_task("t") == 0
    assert (q.get_job(kept.id).status, q.get_job(kept.id).error) == ("cancelled", "revoked")
    assert q.stats()["cancelled"] == 3 and q.stats()["pending"] == 0


def test_purge_completed_removes_completed_jobs_older_than_the_age(store):
    q = store.open()
    now = now_ms()
    old, recent, ahead, failed = (q.enqueue("t", b"") for _ in range(4))
    finish(store, old.id, 2, now - 10_000)
    # Margins wide enough for the slower direct writes on PostgreSQL (psql per statement).
    finish(store, recent.id, 2, now + 30_000)
    finish(store, ahead.id, 2, now + 60_000)
    finish(store, failed.id, 3, now - 10_000)
    assert q.purge_completed(3600) == 0
    assert q.purge_completed(0) == 1
    # A negative age would reach into the future and take jobs that only just completed.
    with pytest.raises(ValueError, match="^older_than_seconds must be non-negative$"):
        q.purge_completed(-1)
    assert all(q.get_job(j.id) is not None for j in (recent, ahead, failed))


@pytest.mark.parametrize("method", ["purge_completed", "purge_dead", "archive_old_jobs"])
def test_a_negative_age_is_refused_and_removes_nothing(store, q, method):
    done = q.enqueue("t", b"")
    finish(store, done.id, 2, now_ms())
    add_dead(store, "fresh")
    with pytest.raises(ValueError, match="^older_than_seconds must be non-negative$"):
        getattr(q, method)(-60)
    assert q.get_job(done.id).status == "complete"
    assert [e["id"] for e in q.dead_letters()] == ["fresh"]


# A finished job still among the live ones is a state only the SQL tables can hold.
@pytest.mark.backends("sqlite", "postgres")
def test_archive_old_jobs_moves_complete_dead_and_cancelled_but_not_failed(store, q):
    old = now_ms() - 7_200_000
    jobs = {status: q.enqueue("t", b"") for status in (2, 3, 4, 5)}
    for status, job in jobs.items():
        store.execute("UPDATE jobs SET status = ?, completed_at = ? WHERE id = ?", (status, old, job.id))
    fresh = q.enqueue("t", b"")
    store.execute("UPDATE jobs SET status = 2, completed_at = ? WHERE id = ?", (now_ms(), fresh.id))
    assert q.archive_old_jobs(3600) == 3
    left = {r[0] for r in store.rows("SELECT id FROM jobs")}
    assert left == {jobs[3].id, fresh.id}

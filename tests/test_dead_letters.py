"""Dead letters, their retries and purges, and job replays."""

import json
import logging

import pytest

from admin_helpers import add_dead, cutoff_takes_its_own_millisecond, engine_log, finish, kill, now_ms
from backend_differences import expect

pytestmark = pytest.mark.backends()

ENTRY_KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
              "dlq_retry_count"]


def test_an_empty_dead_letter_queue(store):
    q = store.open()
    assert q.dead_letters() == [] and q.dead_letters_after() == ([], None)
    assert q.purge_dead(0) == 0 and q.purge_dead_by_task("t") == 0


def test_entries_and_pages(store, q):
    for i in range(12):
        add_dead(store, f"d{i:02}", failed_at=1000 + i, error="boom" if i else None, metadata='{"a":1}' if i else None)
    listed = q.dead_letters()
    assert len(listed) == 10 and listed[0]["id"] == "d11"
    assert list(listed[0]) == ENTRY_KEYS
    assert (listed[0]["error"], listed[0]["metadata"]) == ("boom", '{"a":1}')
    oldest = q.dead_letters(limit=1, offset=11)[0]
    assert (oldest["error"], oldest["metadata"]) == (None, None)
    page, cursor = q.dead_letters_after(limit=5)
    assert cursor == "1007:d07"
    seen = [e["id"] for e in page]
    while cursor:
        page, cursor = q.dead_letters_after(limit=5, after=cursor)
        seen += [e["id"] for e in page]
    assert seen == [f"d{i:02}" for i in reversed(range(12))]
    for method in ("dead_letters", "dead_letters_by_task"):
        args = ("t",) if method == "dead_letters_by_task" else ()
        with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
            getattr(q, method)(*args, limit=-1)
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.dead_letters_after(limit=-1)


def test_retrying_a_chain_counts_its_retries(store, q):
    add_dead(store, "d1", job_id="origin", payload=b"data")
    assert q.dead_letters()[0]["dlq_retry_count"] == 0
    first = q.retry_dead("d1")
    assert first != "origin" and q.dead_letters() == []
    job = q.get_job(first)
    assert (job.status, job.payload_bytes) == ("pending", b"data")
    assert json.loads(job.metadata) == {"__dlq_retry_count": 1, "__origin_job_id": "origin"}
    kill(store, first, "d2")
    assert q.dead_letters()[0]["dlq_retry_count"] == 1
    second = q.retry_dead("d2")
    assert json.loads(q.get_job(second).metadata) == {"__dlq_retry_count": 2, "__origin_job_id": "origin"}


def test_missing_entries(store):
    q = store.open()
    with pytest.raises(RuntimeError, match="^job not found: nope$"):
        q.retry_dead("nope")
    assert q.delete_dead("nope") is False


def test_a_namespace_sees_only_its_own_dead_letters(store):
    a = store.open(namespace="a")
    add_dead(store, "b1", namespace="b", task="t")
    assert a.dead_letters() == [] and a.dead_letters_by_task("t") == []
    assert a.delete_dead("b1") is False and a.purge_dead_by_task("t") == 0 and a.purge_dead(0) == 0
    with pytest.raises(RuntimeError, match="job not found"):
        a.retry_dead("b1")
    assert store.dead_letter_count() == 1


def test_deletes_and_purges(store, q):
    add_dead(store, "x", task="t")
    add_dead(store, "y", task="t")
    add_dead(store, "z", task="u", failed_at=now_ms() - 7_200_000)
    add_dead(store, "w", task="u")
    assert [e["id"] for e in q.dead_letters_by_task("u")] == ["w", "z"]
    assert q.delete_dead("x") is True and q.delete_dead("x") is False
    assert q.purge_dead_by_task("t") == 1
    assert q.purge_dead(3600) == 1
    assert q.purge_dead(0) == 1
    assert q.dead_letters() == []


@pytest.mark.backends("redis")
def test_an_unfiltered_page_reads_only_its_own_entries(store, q):
    for n, dead_id in enumerate(["old", "mid", "new"]):
        add_dead(store, dead_id, failed_at=1000 + n)
    # An entry before the page that does not decode: the server skips it, so the page never reads it.
    store.resp.call("SET", store.key("dlq:new"), "{broken")
    assert [e["id"] for e in q.dead_letters(limit=2, offset=1)] == ["mid", "old"]
    store.resp.call("DEL", store.key("dlq:mid"))  # a gone document leaves the page short
    assert [e["id"] for e in q.dead_letters(limit=2, offset=1)] == ["old"]


def test_a_dead_letter_failed_exactly_at_the_purge_cutoff(backend, store, q):
    def dated(target):
        add_dead(store, f"edge{target}", failed_at=target)
        return lambda: q.purge_dead(0), lambda: q.purge_dead_by_task("t")

    assert cutoff_takes_its_own_millisecond(dated) is expect("dead_letter_purge_takes_the_cutoff", backend)


def test_replay_enqueues_a_fresh_copy_and_records_it(store, q):
    original = q.enqueue("t", b"payload", queue="qq", priority=4, metadata='{"x":1}')
    finish(store, original.id, 3, now_ms(), error="broke")
    store.set_job_fields(original.id, retry_count=2)
    first = q.replay_job(original.id)
    replay = q.get_job(first)
    assert (replay.status, replay.retry_count, replay.payload_bytes, replay.queue, replay.priority) == (
        "pending", 0, b"payload", "qq", 4)
    assert json.loads(replay.metadata) == {"replayed_from": original.id}
    (row,) = q.get_replay_history(original.id)
    assert list(row) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]
    assert (row["replay_job_id"], row["original_error"], row["replay_error"]) == (first, "broke", None)
    store.shift_replays(original.id, -1000)  # two replays a second apart
    second = q.replay_job(original.id)
    assert [r["replay_job_id"] for r in q.get_replay_history(original.id)] == [second, first]
    assert q.get_replay_history("unknown") == []


def test_replay_of_an_unknown_job(store, q):
    with pytest.raises(RuntimeError, match="^job not found: nope$"):
        q.replay_job("nope")
    other = store.open(namespace="n").enqueue("t", b"")
    with pytest.raises(RuntimeError, match=f"^job not found: {other.id}$"):
        store.open(namespace="m").replay_job(other.id)
    assert store.live_job_count() == 1


def refuse_inserts(store, table):
    """A trigger that fails every insert into `table`."""
    if store.backend == "postgres":
        store.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; "
                    f"END$$; CREATE TRIGGER refuse BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION refuse()")
    else:
        store.execute(f"CREATE TRIGGER refuse BEFORE INSERT ON {table} BEGIN SELECT RAISE(ABORT, 'refused'); END")


# A store refusing one write is staged with a trigger, which only the SQL stores have.
@pytest.mark.backends("sqlite", "postgres")
def test_a_lost_history_row_keeps_the_replay_and_is_logged(store, q):
    original = q.enqueue("t", b"")
    refuse_inserts(store, "replay_history")
    with engine_log("tarvok_python.py_queue.dead_letters") as (records, arrived):
        replay = q.replay_job(original.id)
        assert arrived.wait(10)
    assert q.get_job(replay).status == "pending"
    assert q.get_replay_history(original.id) == []
    assert records[0].levelno == logging.WARNING
    assert records[0].getMessage().startswith(f"replay of {original.id} enqueued as {replay}, but its history row")

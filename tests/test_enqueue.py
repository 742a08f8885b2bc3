"""enqueue and enqueue_batch: defaults, checks, routing, and the jobs as stored."""

import math
import time

import pytest

from backend_differences import expect

I64_MAX = 2**63 - 1


pytestmark = pytest.mark.backends()


def now_ms():
    return time.time_ns() // 1_000_000




def test_enqueue_returns_the_pending_job_get_job_finds_again(store):
    q = store.open()
    unique = {"unique_key": "u1"}
    before = now_ms()
    job = q.enqueue(
        "send_mail", b"\x00payload", queue="mail", priority=-3, delay_seconds=1.5, max_retries=7, timeout=12,
        metadata='{"a":1}', notes='{"n":2}', **unique,
    )
    after = now_ms()
    assert job.status == "pending" and job.retry_count == 0
    assert (job.task_name, job.queue, job.priority, job.max_retries) == ("send_mail", "mail", -3, 7)
    assert (job.timeout_ms, job.unique_key, job.metadata, job.notes) == (
        12000, unique.get("unique_key"), '{"a":1}', '{"n":2}')
    assert job.payload_bytes == b"\x00payload"
    assert None is job.started_at is job.completed_at is job.error is job.progress is job.result_bytes
    assert job.namespace is None and job.enqueued_by is None
    assert before + 1500 <= job.scheduled_at <= after + 1500
    assert len(job.id) == 36 and job.id == job.id.lower()
    found = q.get_job(job.id)
    names = [n for n in dir(job) if not n.startswith("_")]
    assert {n: getattr(found, n) for n in names} == {n: getattr(job, n) for n in names}
    assert found is not job and found != q.get_job(job.id)
    assert repr(found) == f"PyJob(id={job.id}, task=send_mail, status=pending, priority=-3)"


def test_queue_defaults_fill_what_the_caller_left_out(store):
    q = store.open(default_retry=5, default_timeout=10, default_priority=2, result_ttl=60)
    job = q.enqueue("t", [1, 2, 255])
    assert (job.queue, job.max_retries, job.timeout_ms, job.priority) == ("default", 5, 10000, 2)
    assert job.payload_bytes == b"\x01\x02\xff"
    assert q.enqueue("t", bytearray(b"z"), timeout=0).timeout_ms == 0
    # the queue's own result TTL is not applied to jobs
    assert store.job(job.id)["result_ttl_ms"] is None


def test_times_count_from_now(store, q):
    before = now_ms()
    zero = q.enqueue("t", b"", delay_seconds=-0.0, expires=0)
    late = q.enqueue("t", b"", delay_seconds=60, expires=30, result_ttl=5)
    after = now_ms()
    assert before <= zero.scheduled_at <= after
    assert before <= store.job(zero.id)["expires_at"] <= after
    assert before + 30000 <= store.job(late.id)["expires_at"] <= after + 30000
    assert store.job(late.id)["result_ttl_ms"] == 5000


BAD_ENQUEUES = [
    (dict(debounce_key="k"), ValueError,
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    (dict(debounce_key="k", debounce_window_ms=10), ValueError,
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    (dict(debounce_window_ms=10, debounce_max_wait_ms=20), ValueError,
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    (dict(debounce_window_ms=10, debounce_replace_payload=True), ValueError,
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    (dict(debounce_replace_payload=True), ValueError,
     "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
     "debounce_max_wait_ms"),
    (dict(debounce_max_pending=0), ValueError,
     "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
     "debounce_max_wait_ms"),
    (dict(delay_seconds=-1.0), ValueError, "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=math.nan), ValueError, "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=math.inf), ValueError, "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=1e16), ValueError, "delay_seconds too large"),
    (dict(delay_seconds=9223372036854775.0), ValueError, "delay_seconds too large, would overflow"),
    (dict(delay_seconds=9223372036854776.0), ValueError, "delay_seconds too large, would overflow"),
    (dict(delay_seconds=-1.0, expires=-1.0), ValueError, "delay_seconds must be a finite non-negative number"),
    (dict(expires=-math.inf), ValueError, "expires must be a finite non-negative number"),
    (dict(expires=1e17), ValueError, "expires too large"),
    (dict(expires=9223372036854775.0, result_ttl=2**62), ValueError, "expires too large, would overflow"),
    (dict(result_ttl=2**62, timeout=2**62), ValueError, "result_ttl too large, would overflow"),
    (dict(timeout=2**62), ValueError, "timeout too large, would overflow"),
    (dict(queue=None), TypeError, None),
    (dict(payload="text"), TypeError, None),
    (dict(payload=[256]), OverflowError, None),
    (dict(depends_on="abc"), TypeError, None),
    (dict(priority=2**31), OverflowError, "number too large to fit in target type"),
    (dict(max_retries=-(2**31) - 1), OverflowError, "number too small to fit in target type"),
    (dict(debounce_replace_payload=None), TypeError, None),
    (dict(debounce_key="k", debounce_window_ms=0, debounce_max_wait_ms=10), ValueError,
     "debounce window_ms must be positive, got 0"),
    (dict(debounce_key="k", debounce_window_ms=10, debounce_max_wait_ms=5), ValueError,
     "debounce max_wait_ms (5) must be at least window_ms (10)"),
    (dict(depends_on=["01a27862-0000-7000-8000-000000000000"]), RuntimeError,
     "dependency not found: dependency not found or already dead/cancelled"),
]


@pytest.mark.parametrize("kwargs, kind, message", BAD_ENQUEUES)
def test_bad_enqueues_store_nothing(store, q, kwargs, kind, message):
    kwargs = {"task_name": "t", "payload": b"p", **kwargs}
    with pytest.raises(kind) as info:
        q.enqueue(**kwargs)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert store.live_job_count() == 0


def test_empty_dependency_list_is_no_dependency(store, q):
    job = q.enqueue("t", b"", depends_on=[])
    assert not store.job(job.id)["has_deps"]


def test_a_dependency_must_exist_in_the_queue_namespace(store):
    plain = store.open()
    acme = store.open(namespace="acme")
    first = plain.enqueue("t", b"")
    message = "dependency not found: dependency not found or already dead/cancelled"
    for queue, deps in ((plain, ["01a27862-0000-7000-8000-000000000000"]), (acme, [first.id])):
        with pytest.raises(RuntimeError) as info:
            queue.enqueue("t", b"", depends_on=deps)
        assert str(info.value) == message
    second = plain.enqueue("t", b"", depends_on=[first.id])
    assert plain.get_dependencies(second.id) == [first.id]


def test_dependency_on_a_live_job_is_recorded(store, q):
    first = q.enqueue("t", b"")
    second = q.enqueue("t", b"", depends_on=[first.id])
    assert store.job(second.id)["has_deps"]
    assert store.recorded_dependencies() == [(second.id, first.id)]


def test_unique_enqueue_hands_back_the_live_holder(store):
    q = store.open()
    first = q.enqueue("t", b"1", unique_key="k")
    again = q.enqueue("t", b"2", unique_key="k")
    assert again.id == first.id and again.payload_bytes == b"1"
    other_ns = store.open(namespace="acme").enqueue("t", b"3", unique_key="k")
    assert other_ns.id != first.id and other_ns.namespace == "acme"
    assert store.open(namespace="acme").get_job(first.id) is None  # keys and jobs are per namespace


def test_debounced_enqueue_slides_one_job(store, q):
    first = q.enqueue("t", b"1", debounce_key="d", debounce_window_ms=60000, debounce_max_wait_ms=120000)
    second = q.enqueue(
        "t", b"2", unique_key="u", debounce_key="d", debounce_window_ms=60000, debounce_max_wait_ms=120000,
        debounce_replace_payload=True,
    )
    assert second.id == first.id and second.payload_bytes == b"2"
    assert second.scheduled_at >= first.scheduled_at
    assert store.live_job_count() == 1


def test_debounced_cap_refuses_a_new_job(store, q):
    q.enqueue("t", b"")
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"", debounce_key="d", debounce_window_ms=10, debounce_max_wait_ms=10, debounce_max_pending=1)
    assert str(info.value) == "queue 'default' is full: 1 pending >= max_pending 1"


def test_get_job_sees_only_its_namespace(store):
    plain = store.open()
    acme = store.open(namespace="acme")
    default_job = plain.enqueue("t", b"")
    acme_job = acme.enqueue("t", b"")
    assert acme.get_job(default_job.id) is None
    assert store.open(namespace="acm").get_job(acme_job.id) is None
    assert acme.get_job(acme_job.id).namespace == "acme"
    assert plain.get_job(acme_job.id).id == acme_job.id
    assert plain.get_job("no-such-job") is None


# migrate() archiving the finished jobs left among the live ones is a step of the SQL stores.
@pytest.mark.backends("sqlite", "postgres")
def test_get_job_finds_archived_jobs_with_their_final_state(store, q):
    job = q.enqueue("t", b"")
    store.execute("UPDATE jobs SET status = 2, completed_at = 123, result = ? WHERE id = ?", (b"\x01", job.id))
    assert q.migrate()["archived_jobs"] == 1
    done = q.get_job(job.id)
    assert (done.status, done.completed_at, done.result_bytes) == ("complete", 123, b"\x01")


def test_get_job_argument_binding(q):
    with pytest.raises(TypeError, match=r"ZeRezur.get_job\(\) missing 1 required positional argument: 'job_id'"):
        q.get_job()
    with pytest.raises(TypeError) as info:
        q.get_job(5)
    assert info.value.__notes__ == ["while processing 'job_id'"]


# ---- batches ----


def test_batch_items_take_their_lists_or_the_defaults(store):
    q = store.open(default_priority=1, default_retry=2, default_timeout=3)
    before = now_ms()
    jobs = q.enqueue_batch(
        ["a", "b", "c"], [b"1", bytearray(b"2"), [3]], queues=["qa", "default", "default"],
        priorities=[5, None, None], max_retries_list=[None, 9, None], timeouts=[None, None, 0],
        delay_seconds_list=[-1.0, math.nan, 2.0],
        unique_keys=[None, "ub", None], metadata_list=["{}", None, None], notes_list=[None, None, "{}"],
        expires_list=[math.inf, 1.0, None], result_ttl_list=[2**62, None, None],
    )
    after = now_ms()
    assert [j.task_name for j in jobs] == ["a", "b", "c"]
    assert [j.payload_bytes for j in jobs] == [b"1", b"2", b"\x03"]
    assert [j.queue for j in jobs] == ["qa", "default", "default"]
    assert [j.priority for j in jobs] == [5, 1, 1]
    assert [j.max_retries for j in jobs] == [2, 9, 2]
    assert [j.timeout_ms for j in jobs] == [3000, 3000, 0]
    assert [j.unique_key for j in jobs] == [None, "ub", None]
    assert [(j.metadata, j.notes) for j in jobs] == [("{}", None), (None, None), (None, "{}")]
    assert before <= jobs[0].scheduled_at == jobs[1].scheduled_at <= after
    assert jobs[2].scheduled_at == jobs[0].scheduled_at + 2000
    stored = [store.job(j.id) for j in jobs[:2]]
    assert [(r["expires_at"], r["result_ttl_ms"]) for r in stored] == [
        (None, I64_MAX), (jobs[0].scheduled_at + 1000, None)]


def test_batch_delay_beyond_the_clock_saturates(store):
    q = store.open()
    (job,) = q.enqueue_batch(["t"], [b""], delay_seconds_list=[1e300])
    assert job.scheduled_at == I64_MAX


@pytest.mark.parametrize(
    "args, kwargs, kind, message",
    [
        ((["a", "b"], [b""]), {}, ValueError, "task_names and payloads must have the same length"),
        ((["a", "b"], [b"", b""]), dict(timeouts=[1, 2**62]), ValueError, "timeout too large, would overflow"),
        ((["a"], [b""]), dict(queues=[None]), TypeError, None),
        (("a", [b""]), {}, TypeError, None),
        ((["a"], [b""]), dict(priorities="5"), TypeError, None),
    ],
)
def test_bad_batches_store_nothing(store, q, args, kwargs, kind, message):
    with pytest.raises(kind) as info:
        q.enqueue_batch(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    assert store.live_job_count() == 0


@pytest.mark.parametrize("held_by", ["an earlier item", "a live job"])
def test_a_batch_item_with_a_held_unique_key_gets_the_holder_as_a_single_enqueue_does(store, q, held_by):
    if held_by == "a live job":
        holder = q.enqueue("a", b"1", unique_key="k")
        jobs = q.enqueue_batch(["b", "c"], [b"2", b"3"], unique_keys=["k", None])
        assert [j.id for j in jobs][:1] == [holder.id]
    else:
        jobs = q.enqueue_batch(["a", "b", "c"], [b"1", b"2", b"3"], unique_keys=["k", "k", None])
        holder = jobs[0]
        assert jobs[1].id == holder.id and jobs[1].payload_bytes == b"1"
    assert jobs[-1].task_name == "c" and jobs[-1].id != holder.id
    # One job holds the key, and a single enqueue finds that same job.
    assert store.live_job_count() == 2
    assert q.enqueue("d", b"", unique_key="k").id == holder.id


def test_empty_batch(store):
    q = store.open()
    assert q.enqueue_batch([], []) == []


def test_ten_thousand_jobs_in_one_batch_are_all_stored(store):
    q = store.open()
    n = 10_000
    jobs = q.enqueue_batch([f"t{i}" for i in range(n)], [i.to_bytes(2, "big") for i in range(n)])
    assert len(jobs) == n and len({j.id for j in jobs}) == n
    assert store.live_job_count() == n
    assert [j.task_name for j in jobs] == [f"t{i}" for i in range(n)]
    assert q.get_job(jobs[-1].id).task_name == f"t{n - 1}"
    sample = q.get_job(jobs[4321].id)
    assert (sample.task_name, sample.payload_bytes) == ("t4321", (4321).to_bytes(2, "big"))


# ---- the namespace quota every enqueue passes ----


def test_reject_quota_refuses_the_enqueue(store):
    store.open()
    store.put_setting("quota:default", '{"max_pending": 1}')
    q = store.open()
    q.enqueue("t", b"")
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"")
    assert str(info.value) == "queue 'default' is full: 1 pending >= max_pending 1"
    assert store.live_job_count() == 1


def test_drop_quota_hands_back_dead_jobs_in_place(store):
    store.open()
    store.put_setting("quota:ns:4:acme", '{"max_pending": 1, "on_excess": "drop"}')
    q = store.open(namespace="acme")
    kept = q.enqueue("t", b"")
    shed = q.enqueue("t", b"")
    assert (kept.status, shed.status) == ("pending", "dead")
    assert shed.error == "quota: namespace 'acme' is at max_pending 1 (1 pending), and its on_excess is drop"
    assert [j.status for j in q.enqueue_batch(["a", "b"], [b"", b""])] == ["dead", "dead"]
    assert store.live_job_count() == 1


def test_method_signatures_and_docstrings(q):
    import inspect

    enqueue = inspect.signature(q.enqueue).parameters
    assert list(enqueue)[:3] == ["task_name", "payload", "queue"] and enqueue["queue"].default == "default"
    assert enqueue["debounce_replace_payload"].default is False and len(enqueue) == 18
    assert len(inspect.signature(q.enqueue_batch).parameters) == 12
    assert q.enqueue.__doc__.startswith("Enqueue a job.\n\nStores a pending job of `task_name`")
    assert "Storage::" not in q.enqueue.__doc__  # said in the caller's terms, not the engine's
    assert q.enqueue_batch.__doc__.startswith("Enqueue multiple jobs in a single transaction.\n\nAn item whose unique")
    assert q.get_job.__doc__ == "Get a job by ID."

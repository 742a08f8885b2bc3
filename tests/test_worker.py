"""Real workers: results, retries, filters, coroutines, timeouts, dependencies, stopping,
middleware and the checks run_worker makes before it starts."""

import asyncio
import json
import math
import threading
import time

import cloudpickle
import pytest

import tarvok
from tarvok import _tarvok
from tarvok.context import Middleware, QueueRef, current_job, encode_payload, install_queue_ref
from tarvok.events import EventType
from tarvok.exceptions import AttemptInterrupted, TaskCancelledError
from tarvok.worker import mark_async

from backend_differences import expect
from store_helpers import STATUS_CODES, HeldPgRow
from worker_helpers import WAIT_S, ThreadWorker, wait_for


pytestmark = pytest.mark.backends()


@pytest.fixture
def q(store):
    return store.open(workers=2, scheduler_reap_interval=1)


@pytest.fixture(autouse=True)
def no_queue_ref():
    install_queue_ref(None)
    yield
    install_queue_ref(None)


def status(q, job_id):
    job = q.get_job(job_id)
    return job.status if job is not None else None


def dead_letter(q, job_id):
    """(error, retry count) of the job's dead letter, or None."""
    found = [e for e in q.dead_letters(limit=10_000) if e["original_job_id"] == job_id]
    return (found[0]["error"], found[0]["retry_count"]) if found else None


def finished(q, job_id):
    return status(q, job_id) in ("complete", "cancelled") or dead_letter(q, job_id) is not None


@pytest.mark.parametrize(
    "task, args, kwargs, expected",
    [
        (lambda a, b: {"sum": a + b}, (2, 3), {}, {"sum": 5}),
        (lambda a, *, scale: a * scale, (4,), {"scale": 10}, 40),
        (lambda: None, (), {}, None),
    ],
    ids=["dict", "keywords", "none"],
)
def test_a_task_return_value_is_stored_as_the_job_result(q, task, args, kwargs, expected):
    job = q.enqueue("t", encode_payload(args, kwargs))
    with ThreadWorker(q, {"t": task}):
        wait_for(lambda: status(q, job.id) == "complete", what="completion")
    stored = q.get_job(job.id).result_bytes
    assert (cloudpickle.loads(stored) if stored is not None else None) == expected


def test_payload_without_keywords_item_and_bad_shapes(q):
    calls = []
    ok = q.enqueue("t", cloudpickle.dumps(((7,), None)))
    # What a periodic task registered without args enqueues: a call without arguments.
    empty = q.enqueue("t", b"", max_retries=0)
    three = q.enqueue("t", cloudpickle.dumps(((), {}, 1)), max_retries=0)
    listed = q.enqueue("t", cloudpickle.dumps(((), [1])), max_retries=0)
    with ThreadWorker(q, {"t": lambda *a: calls.append(a)}):
        wait_for(lambda: all(finished(q, j.id) for j in (ok, empty, three, listed)), what="all four")
    assert sorted(calls) == [(), (7,)]
    assert status(q, empty.id) == "complete"
    assert "expected payload to be a 2-tuple (args, kwargs), got 3" in dead_letter(q, three.id)[0]
    assert "TypeError" in dead_letter(q, listed.id)[0]


def test_a_failing_task_is_retried_and_then_dead_lettered(q):
    attempts = []

    def boom():
        attempts.append(current_job().retry_count)
        raise RuntimeError("kaput")

    job = q.enqueue("boom", encode_payload(), max_retries=2)
    configs = [_tarvok.PyTaskConfig("boom", max_retries=2, retry_backoff=0.0)]
    with ThreadWorker(q, {"boom": boom}, configs):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert attempts == [0, 1, 2]
    error, _ = dead_letter(q, job.id)
    assert "RuntimeError: kaput" in error
    assert len(q.get_job_errors(job.id)) == 3


@pytest.mark.parametrize(
    "config_retries, job_retries, attempts",
    [(0, None, [0]), (2, 0, [0, 1, 2]), (None, 0, [0]), (None, 1, [0, 1])],
    ids=[
        "fewer_than_the_queue_default", "more_than_the_job_was_enqueued_with", "unnamed_keeps_the_job_s_zero",
        "unnamed_keeps_the_job_s_one",
    ],
)
def test_a_task_config_s_max_retries_is_the_retry_budget_of_its_jobs(q, config_retries, job_retries, attempts):
    seen = []

    def boom():
        seen.append(current_job().retry_count)
        raise RuntimeError("kaput")

    job = q.enqueue("boom", encode_payload(), max_retries=job_retries)
    # A config set only for its back-off leaves the retry budget to each job.
    named = {} if config_retries is None else {"max_retries": config_retries}
    configs = [_tarvok.PyTaskConfig("boom", retry_backoff=0.0, **named)]
    with ThreadWorker(q, {"boom": boom}, configs):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert seen == attempts


def test_the_settings_a_worker_does_not_apply_say_so_where_they_are_given():
    worker_doc = _tarvok.ZeRezur.run_worker.__doc__
    assert "`threads` is only recorded in the worker's registry row" in worker_doc
    assert "`mesh_config` is\naccepted and has no effect" in worker_doc
    config_doc = _tarvok.PyTaskConfig.__doc__
    assert "`timeout`, `priority` and `queue` have no effect in the worker" in config_doc


def test_a_task_that_is_not_callable_is_refused_before_the_worker_registers(q):
    job = q.enqueue("k", encode_payload())
    with pytest.raises(TypeError) as info:
        q.run_worker({"ok": lambda: None, "k": 5}, [])
    assert str(info.value) == "task 'k' is not callable: task_registry maps it to int"
    assert len(q.list_workers()) == 0
    assert status(q, job.id) == "pending"


@pytest.mark.parametrize(
    "entry, exc, attempts",
    [
        ({"dont_retry_on": [ValueError]}, ValueError, 1),
        ({"dont_retry_on": [ValueError], "retry_on": [ValueError]}, ValueError, 1),
        ({"retry_on": [KeyError]}, ValueError, 1),
        ({"retry_on": [ValueError]}, ValueError, 3),
        ({"retry_on": []}, ValueError, 3),
        ({"dont_retry_on": [KeyError]}, ValueError, 3),
    ],
)
def test_retry_filters_decide_which_exceptions_retry(q, entry, exc, attempts):
    install_queue_ref(QueueRef(retry_filters={"f": entry}))
    seen = []

    def f():
        seen.append(1)
        raise exc("x")

    job = q.enqueue("f", encode_payload(), max_retries=2)
    with ThreadWorker(q, {"f": f}, [_tarvok.PyTaskConfig("f", max_retries=2, retry_backoff=0.0)]):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert len(seen) == attempts


def test_an_explicit_retry_decision_on_the_exception_wins(q):
    install_queue_ref(QueueRef(retry_filters={"f": {"retry_on": [ValueError]}}))
    seen = []

    def f():
        seen.append(1)
        err = ValueError("final")
        err.tarvok_should_retry = False
        raise err

    job = q.enqueue("f", encode_payload(), max_retries=3)
    with ThreadWorker(q, {"f": f}, [_tarvok.PyTaskConfig("f", max_retries=3, retry_backoff=0.0)]):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert len(seen) == 1


def test_an_unregistered_task_fails_with_a_clear_error(q):
    job = q.enqueue("missing", encode_payload(), max_retries=0)
    with ThreadWorker(q, {"present": lambda: None}):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert "task 'missing' not registered" in dead_letter(q, job.id)[0]


def test_coroutine_tasks_run_on_the_event_loop_within_async_concurrency(q):
    gate = threading.Event()
    started = []

    async def slow(n):
        started.append((n, threading.current_thread().name))
        while not gate.is_set():
            await asyncio.sleep(0.01)
        return n * 2

    jobs = [q.enqueue("slow", encode_payload((n,))) for n in range(3)]
    with ThreadWorker(q, {"slow": slow}, async_concurrency=2):
        wait_for(lambda: len(started) == 2, what="two coroutines")
        # The third is claimed but has no permit while the first two hold theirs.
        time.sleep(0.5)
        assert len(started) == 2
        gate.set()
        wait_for(lambda: all(status(q, j.id) == "complete" for j in jobs), what="completion")
    assert {name for _, name in started} == {"tarvok-async"}
    assert sorted(cloudpickle.loads(q.get_job(j.id).result_bytes) for j in jobs) == [0, 2, 4]


def test_marking_decides_the_path_not_the_function_kind(q):
    seen = []

    def plain():
        seen.append(threading.current_thread().name)

    async def coro():
        seen.append(threading.current_thread().name)

    plain._tarvok_is_async = 1  # not a bool: plain
    jobs = [q.enqueue("plain", encode_payload()), q.enqueue("coro", encode_payload())]
    with ThreadWorker(q, {"plain": plain, "coro": coro}):
        wait_for(lambda: all(status(q, j.id) == "complete" for j in jobs), what="completion")
    assert sorted(n == "tarvok-async" for n in seen) == [False, True]


def test_a_failing_coroutine_is_retried_like_a_plain_task(q):
    attempts = []

    @mark_async
    async def bad():
        attempts.append(1)
        raise KeyError("nope")

    job = q.enqueue("bad", encode_payload(), max_retries=1)
    with ThreadWorker(q, {"bad": bad}, [_tarvok.PyTaskConfig("bad", max_retries=1, retry_backoff=0.0)]):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert len(attempts) == 2
    assert "KeyError" in dead_letter(q, job.id)[0]


def sleeps_in_steps(seconds):
    """Runs bytecode between short sleeps, so an interruption raised in its thread lands at once."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.01)


async def sleeps_on_the_loop(seconds):
    await asyncio.sleep(seconds)


# kind, the task body, what ended the first attempt
PAST_TIMEOUT = [
    ("thread", lambda: sleeps_in_steps(30), "AttemptInterrupted"),
    # Blocked inside native code: the interruption lands only once the call returns.
    ("thread_blocked_in_native_code", lambda: time.sleep(2), "AttemptInterrupted"),
    ("coroutine", lambda: sleeps_on_the_loop(30), "CancelledError"),
]


@pytest.mark.parametrize("kind, body, ending", PAST_TIMEOUT, ids=[c[0] for c in PAST_TIMEOUT])
def test_an_attempt_past_its_timeout_ends_before_its_job_runs_again(q, kind, body, ending):
    spans, endings = [], []

    def run():
        start = time.monotonic()
        try:
            return body()
        except BaseException as exc:
            endings.append(type(exc).__name__)
            raise
        finally:
            spans.append((start, time.monotonic()))

    async def run_async():
        start = time.monotonic()
        try:
            return await body()
        except BaseException as exc:
            endings.append(type(exc).__name__)
            raise
        finally:
            spans.append((start, time.monotonic()))

    task = run_async if kind == "coroutine" else run
    job = q.enqueue("slow", encode_payload(), max_retries=1, timeout=1)
    config = _tarvok.PyTaskConfig("slow", max_retries=1, retry_backoff=0.0)
    with ThreadWorker(q, {"slow": task}, [config]):
        wait_for(lambda: dead_letter(q, job.id), what="the timed-out dead letter")
    assert dead_letter(q, job.id) == ("job timed out after 1000ms", 1)
    # The reaper (every tick here) never started an attempt while the one before still ran.
    assert len(spans) == 2
    assert spans[1][0] >= spans[0][1]
    assert endings[0] == ending


def test_the_reaper_leaves_a_timed_out_job_to_the_live_worker_that_runs_it(q, store):
    # Both jobs are long past their time-out; only the one of a worker without a row is taken.
    theirs, lost = q.enqueue("t", encode_payload()), q.enqueue("t", encode_payload())
    store.register_worker("w-live")
    store.run_attempt(theirs.id, 0, owner="w-live")
    store.run_attempt(lost.id, 0, owner="w-gone")
    with ThreadWorker(q, {"t": lambda: None}):
        # One reap pass looks at both jobs: once it took the lost one, it has spared the other.
        wait_for(lambda: (j := q.get_job(lost.id)) is not None and j.retry_count == 1, what="the lost job reaped")
        job = q.get_job(theirs.id)
        assert (job.status, job.retry_count) == ("running", 0)


def test_a_dependency_chain_runs_in_order_and_a_failed_parent_cancels_its_dependents(q):
    order = []

    def step(name):
        order.append(name)

    def fail():
        raise RuntimeError("parent broke")

    a = q.enqueue("step", encode_payload(("a",)))
    b = q.enqueue("step", encode_payload(("b",)), depends_on=[a.id])
    c = q.enqueue("step", encode_payload(("c",)), depends_on=[b.id])
    parent = q.enqueue("fail", encode_payload(), max_retries=0)
    child = q.enqueue("step", encode_payload(("never",)), depends_on=[parent.id])
    with ThreadWorker(q, {"step": step, "fail": fail}):
        wait_for(lambda: status(q, c.id) == "complete", what="the chain")
        wait_for(lambda: status(q, child.id) == "cancelled", what="the dependent's cancellation")
    assert order == ["a", "b", "c"]
    assert q.get_job(child.id).error == f"dependency failed: {parent.id}"


def test_request_shutdown_from_another_thread_stops_an_idle_worker(q):
    w = ThreadWorker(q, {"t": lambda: None})
    with w:
        wait_for(lambda: len(q.list_workers()) == 1, what="registration")
        q.request_shutdown()
        w.thread.join(5)
        assert not w.thread.is_alive()
    # The stop sequence removed the registry row.
    assert len(q.list_workers()) == 0


def test_a_running_job_finishes_during_the_drain(q):
    entered, release = threading.Event(), threading.Event()

    def busy():
        entered.set()
        release.wait(10)
        return "done"

    job = q.enqueue("busy", encode_payload())
    w = ThreadWorker(q, {"busy": busy})
    with w:
        assert entered.wait(10)
        q.request_shutdown()
        release.set()
    assert status(q, job.id) == "complete"


def test_a_finished_job_is_settled_while_another_one_of_the_worker_still_runs(q):
    # The worker loop may wait a little for more results before it settles, never for a job still out.
    entered, release = threading.Event(), threading.Event()

    def long():
        entered.set()
        release.wait(WAIT_S)

    held = q.enqueue("long", encode_payload())
    with ThreadWorker(q, {"long": long, "short": lambda: "done"}):
        assert entered.wait(10)
        quick = q.enqueue("short", encode_payload())
        wait_for(lambda: status(q, quick.id) == "complete", what="the short job settled while the long one runs")
        assert status(q, held.id) == "running"
        release.set()
    assert status(q, held.id) == "complete"


def test_the_jobs_of_one_claim_pass_each_get_a_task_thread(store):
    # A pass hands all its jobs over before it wakes the task threads; each job must still wake
    # one, so four jobs that wait for each other can only finish on four threads at once.
    q = store.open(workers=4, scheduler_batch_size=4, scheduler_reap_interval=1)
    meeting = threading.Barrier(4, timeout=WAIT_S)
    jobs = [q.enqueue("meet", encode_payload()) for _ in range(4)]
    with ThreadWorker(q, {"meet": meeting.wait}):
        wait_for(lambda: all(status(q, job.id) == "complete" for job in jobs), what="the four jobs met")


def test_the_worker_registers_its_row_with_the_queues_and_fingerprint(q):
    seen = {}

    def t():
        (row,) = q.list_workers()
        seen.update(id=row["worker_id"], queues=row["queues"], pool=row["pool_type"],
                    fp=row["registry_fingerprint"], sdk=f"{row['sdk']} {row['sdk_version']}")

    job = q.enqueue("t", encode_payload(), queue="b")
    with ThreadWorker(q, {"t": t, "u": t}, queues=["a", "b"], worker_id="w-1"):
        wait_for(lambda: status(q, job.id) == "complete", what="completion")
    assert seen["id"] == "w-1" and seen["queues"] == "a,b" and seen["pool"] is None
    assert len(seen["fp"]) == 16
    assert seen["sdk"] == f"python {tarvok.__version__}"


class Recorder(Middleware):
    def __init__(self, name, log, fail_on=()):
        self.name, self.log, self.fail_on = name, log, fail_on

    def _note(self, hook, *extra):
        self.log.append((self.name, hook) + extra)
        if hook in self.fail_on:
            raise RuntimeError(f"{self.name} refuses {hook}")

    def on_timeout(self, ctx):
        self._note("on_timeout")

    def on_retry(self, ctx, error, retry_count):
        self._note("on_retry", str(error).splitlines()[-1], retry_count, ctx.retry_count)

    def on_dead_letter(self, ctx, error):
        self._note("on_dead_letter")

    def on_cancel(self, ctx):
        self._note("on_cancel", ctx.task_name, ctx.queue_name)


def test_middleware_hooks_run_in_order_and_one_failing_hook_does_not_stop_the_next(q, caplog):
    log, events = [], []
    ref = QueueRef(middleware=[Recorder("m1", log, fail_on=("on_retry",)), Recorder("m2", log)])
    ref.on_event(lambda kind, payload: events.append((kind, payload)))
    install_queue_ref(ref)

    def boom():
        raise RuntimeError("kaput")

    job = q.enqueue("boom", encode_payload(), max_retries=1)
    with ThreadWorker(q, {"boom": boom}, [_tarvok.PyTaskConfig("boom", max_retries=1, retry_backoff=0.0)]):
        wait_for(lambda: len(log) == 4, what="four hook calls")
    assert [entry[:2] for entry in log] == [
        ("m1", "on_retry"), ("m2", "on_retry"), ("m1", "on_dead_letter"), ("m2", "on_dead_letter")
    ]
    assert log[1][2] == "RuntimeError: kaput" and log[1][4] == 0
    assert [kind for kind, _ in events] == [EventType.JOB_RETRYING, EventType.JOB_DEAD]
    retrying, dead = events[0][1], events[1][1]
    assert list(retrying) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert list(dead) == ["job_id", "task_name", "error", "duration_ms"]
    assert retrying["job_id"] == job.id
    assert any("middleware on_retry() error: m1 refuses on_retry" in r.getMessage() for r in caplog.records)


def test_a_cancelled_attempt_is_recorded_and_calls_on_cancel(q):
    log, events = [], []
    ref = QueueRef(middleware=[Recorder("m", log)])
    ref.on_event(lambda kind, payload: events.append((kind, payload)))
    install_queue_ref(ref)

    def stop_me():
        raise TaskCancelledError("asked to stop")

    job = q.enqueue("stop_me", encode_payload(), queue="jobs")
    with ThreadWorker(q, {"stop_me": stop_me}, queues=["jobs"]):
        wait_for(lambda: log, what="on_cancel")
    assert status(q, job.id) == "cancelled"
    assert log == [("m", "on_cancel", "stop_me", "jobs")]
    assert events[0][0] == EventType.JOB_CANCELLED and "error" not in events[0][1]


@pytest.mark.parametrize(
    "configs, options, error, message",
    [
        ([_tarvok.PyTaskConfig("t", rate_limit="0/m")], {}, ValueError,
         'invalid rate_limit "0/m" for task t: expected a count of at least 1 over a unit, as in "100/m"'),
        ([_tarvok.PyTaskConfig("t", retry_budget="ten")], {}, ValueError,
         'invalid retry_budget "ten" for task t: expected a count of at least 1 over a unit'),
        ([_tarvok.PyTaskConfig("t", on_excess="DROP")], {}, ValueError,
         'invalid on_excess "DROP" for task t: expected "defer" or "drop"'),
        ([_tarvok.PyTaskConfig("t", circuit_breaker_threshold=3,
                               circuit_breaker_half_open_success_rate=math.nan)], {}, ValueError,
         "invalid circuit_breaker_half_open_success_rate nan for task t"),
        ([_tarvok.PyTaskConfig("t", circuit_breaker_threshold=3,
                               circuit_breaker_half_open_success_rate=1.5)], {}, ValueError,
         "invalid circuit_breaker_half_open_success_rate 1.5 for task t"),
        ([], {"queue_configs": '{"q1": {"rate_limit": 5}}'}, ValueError,
         'invalid rate_limit 5 for queue q1: expected a rate string like "100/m"'),
        ([], {"queue_configs": '{"q1": {"rate_limit": "fast"}}'}, ValueError,
         'invalid rate_limit "fast" for queue q1'),
        ([], {"pool": "prefork"}, ValueError,
         'the prefork pool needs app_path, the "module:attribute" its children import their tasks from'),
        ([], {"pool": "prefork", "app_path": ""}, ValueError, "the prefork pool needs app_path"),
        ("t", {}, TypeError, ""),
    ],
)
def test_bad_worker_settings_are_refused_before_the_worker_registers(q, configs, options, error, message):
    with pytest.raises(error) as info:
        q.run_worker({"t": lambda: None}, configs, **options)
    assert message in str(info.value)
    assert len(q.list_workers()) == 0


def test_run_worker_names_the_task_configs_argument_it_cannot_convert(q):
    with pytest.raises(TypeError) as info:
        q.run_worker({}, 5)
    assert info.value.__notes__ == ["while processing 'task_configs'"]


def drain_in_the_registry(q, worker_id):
    q.set_worker_status(worker_id, "draining")
    assert q.worker_heartbeat(worker_id) == []


@pytest.mark.parametrize("drain", [drain_in_the_registry, lambda q, _: q.request_shutdown()],
                         ids=["registry", "shutdown"])
def test_a_drain_finishes_the_running_job_and_claims_nothing_more(q, drain):
    entered, release = threading.Event(), threading.Event()

    def busy():
        entered.set()
        release.wait(10)

    first = q.enqueue("busy", encode_payload())
    w = ThreadWorker(q, {"busy": busy}, worker_id="drainee", heartbeat_interval=3600)
    w.__enter__()
    try:
        assert entered.wait(10)
        drain(q, "drainee")
        later = q.enqueue("busy", encode_payload())
        release.set()
        w.thread.join(10)
        assert not w.thread.is_alive()
    finally:
        release.set()
        w.stop()
    assert status(q, first.id) == "complete"
    assert status(q, later.id) == "pending"
    assert len(q.list_workers()) == 0


def test_jobs_handed_to_the_pool_but_not_started_go_back_to_pending_when_the_worker_stops(store):
    q = store.open(workers=1)
    entered, release = threading.Event(), threading.Event()
    ran = []

    def busy():
        entered.set()
        release.wait(WAIT_S)

    q.enqueue("busy", encode_payload())
    rest = [q.enqueue("other", encode_payload()).id for _ in range(4)]
    w = ThreadWorker(q, {"busy": busy, "other": lambda: ran.append(1)}, drain_timeout_secs=0)
    w.__enter__()
    try:
        assert entered.wait(WAIT_S)
        # The one task thread is busy; the pool's channel holds two more, claimed but not started.
        wait_for(lambda: [status(q, i) for i in rest].count("running") == 2, what="two jobs in the channel")
        q.request_shutdown()
        # Back before the running job lets go of the thread, not at their time-out.
        wait_for(lambda: [status(q, i) for i in rest] == ["pending"] * 4, what="the channel's jobs handed back")
        release.set()
        w.thread.join(WAIT_S)
        assert not w.thread.is_alive()
    finally:
        release.set()
        w.stop()
    assert ran == []


@pytest.mark.backends("sqlite", "postgres")
def test_without_push_wakes_a_due_job_starts_within_one_poll_interval_busy_or_idle(store):
    # Redis listens for its enqueues; these two poll.
    interval_s = 1.0
    q = store.open(scheduler_poll_interval_ms=int(interval_s * 1000))
    started = {}
    done = threading.Event()

    def record(name):
        started[name] = time.monotonic()
        done.set()

    def waited(name, enqueued):
        assert done.wait(WAIT_S), f"{name} never started"
        done.clear()
        return started[name] - enqueued

    # Generous against a loaded machine, yet short of a second interval.
    bound = interval_s * 1.5
    enqueued = time.monotonic()
    q.enqueue("record", encode_payload(("at start",)))
    with ThreadWorker(q, {"record": record}):
        assert waited("at start", enqueued) < bound
        enqueued = time.monotonic()
        q.enqueue("record", encode_payload(("right after work",)))
        assert waited("right after work", enqueued) < bound
        time.sleep(2.5 * interval_s)  # idle turns
        enqueued = time.monotonic()
        q.enqueue("record", encode_payload(("after idling",)))
        assert waited("after idling", enqueued) < bound


def test_at_the_longest_poll_interval_a_job_waiting_at_start_runs(store):
    q = store.open(scheduler_poll_interval_ms=86_400_000)
    done = threading.Event()
    job = q.enqueue("t", encode_payload())
    with ThreadWorker(q, {"t": done.set}):
        assert done.wait(WAIT_S)
        wait_for(lambda: status(q, job.id) == "complete", what="the job settled")


def test_a_drain_keeps_to_its_budget_and_puts_back_the_job_still_running_at_its_end(q):
    quick_in, stuck_in, go, release = (threading.Event() for _ in range(4))
    tasks = {
        "quick": lambda: quick_in.set() or go.wait(10) and "done",
        # Blocked inside native code: not even the interruption ends it within the budget.
        "stuck": lambda: stuck_in.set() or release.wait(30),
    }
    quick, stuck = q.enqueue("quick", encode_payload()), q.enqueue("stuck", encode_payload())
    w = ThreadWorker(q, tasks, drain_timeout_secs=1)
    w.__enter__()
    try:
        assert quick_in.wait(10) and stuck_in.wait(10)
        began = time.monotonic()
        q.request_shutdown()
        go.set()
        w.thread.join(10)
        took = time.monotonic() - began
        assert not w.thread.is_alive()
        assert w.error is None
    finally:
        release.set()
    assert took < 1 + 1.0, f"the drain of a 1 s budget took {took:.2f} s"
    # The result that came within the budget was settled; the job still running at its end is
    # pending again now, not once its time-out has passed, and the attempt does not count.
    assert status(q, quick.id) == "complete"
    assert status(q, stuck.id) == "pending"
    assert q.get_job(stuck.id).retry_count == 0


@pytest.mark.parametrize("bad", ["paused", "DRAINING", ""])
def test_set_worker_status_refuses_other_texts_and_writes_nothing(q, bad):
    with pytest.raises(ValueError, match=f"unknown worker status '{bad}' \\(expected 'active' or 'draining'\\)"):
        q.set_worker_status("w", bad)


def test_set_worker_status_documents_what_it_refuses(q):
    doc = q.set_worker_status.__doc__
    assert doc.startswith("Update the status of a worker.\n\n")
    assert "caller error, because coercing it\nwould silently un-drain a worker" in doc


def test_heartbeat_of_an_unknown_worker_is_harmless(q):
    assert q.worker_heartbeat("nobody") == []


def test_a_running_worker_whose_row_was_reaped_registers_again_at_its_next_beat(store, q):
    with ThreadWorker(q, {"t": lambda: None}, worker_id="taken-for-dead", heartbeat_interval=3600):
        wait_for(lambda: len(q.list_workers()) == 1, what="registration")
        # What another worker's reaper does to a row it found silent too long.
        if store.is_sql:
            store.execute("DELETE FROM workers WHERE worker_id = ?", ("taken-for-dead",))
        else:
            store.resp.call("DEL", store.key("worker", "taken-for-dead"))
            store.resp.call("SREM", store.key("workers:all"), "taken-for-dead")
        assert q.list_workers() == []
        assert q.worker_heartbeat("taken-for-dead") == []
        (row,) = q.list_workers()
        assert (row["worker_id"], row["status"], row["queues"]) == ("taken-for-dead", "active", "default")
    assert q.list_workers() == []


# The two ways the native pool runs a task.
KINDS = ("threads", "coroutines")


def waiting_task(kind, started, stopped):
    """A task run as `kind` that sets `started`, runs on for WAIT_S and sets `stopped` if the worker
    stops it first (AttemptInterrupted in a thread, a cancellation on the loop)."""
    if kind == "threads":
        def body():
            started.set()
            try:
                sleeps_in_steps(WAIT_S)
            except AttemptInterrupted:
                stopped.set()
                raise
    else:
        async def body():
            started.set()
            try:
                await asyncio.sleep(WAIT_S)
            except asyncio.CancelledError:
                stopped.set()
                raise
    return body


def gated_task(kind, gates, ran, ended=None):
    """A task run as `kind` that notes its name in `ran`, returns once the gate of that name opens,
    and notes its name in `ended` as it returns."""
    ended = [] if ended is None else ended
    if kind == "threads":
        def body(name):
            ran.append(name)
            assert gates[name].wait(WAIT_S)
            ended.append(name)
    else:
        async def body(name):
            ran.append(name)
            deadline = time.monotonic() + WAIT_S
            while not gates[name].is_set() and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert gates[name].is_set()
            ended.append(name)
    return body


def opened():
    gate = threading.Event()
    gate.set()
    return gate


def take_over(store, worker_id, *job_ids):
    """What another worker's reaper and orphan recovery do to `worker_id`, taken for dead: its row goes
    and its claims of `job_ids` become the new owner's, who lives on."""
    store.register_worker("the-new-owner")
    store.execute("DELETE FROM workers WHERE worker_id = ?", (worker_id,))
    for job_id in job_ids:
        store.execute("UPDATE execution_claims SET worker_id = 'the-new-owner' WHERE job_id = ?", (job_id,))


def claimed_by(store, job_id):
    return [owner for (owner,) in store.rows("SELECT worker_id FROM execution_claims WHERE job_id = ?", (job_id,))]


@pytest.mark.backends("sqlite", "postgres")  # the claim is moved in its table
@pytest.mark.parametrize("kind", KINDS)
def test_an_attempt_whose_claim_was_taken_over_stops_and_settles_nothing(store, q, kind):
    """A worker taken for dead whose running job another worker took over: once it is registered
    again it stops that attempt instead of letting it run beside the new owner's."""
    started, stopped = threading.Event(), threading.Event()
    job = q.enqueue("long", encode_payload())
    with ThreadWorker(q, {"long": waiting_task(kind, started, stopped)}, worker_id="taken-for-dead",
                      heartbeat_interval=3600):
        assert started.wait(WAIT_S)
        take_over(store, "taken-for-dead", job.id)
        q.worker_heartbeat("taken-for-dead")
        assert stopped.wait(WAIT_S)
    assert q.get_job(job.id).status == "running"
    assert claimed_by(store, job.id) == ["the-new-owner"]


@pytest.mark.backends("sqlite", "postgres")
@pytest.mark.parametrize("kind", KINDS)
def test_a_taken_over_job_whose_attempt_had_not_started_never_starts(store, kind):
    # One task thread and one coroutine at a time: the second job waits in the worker behind the first.
    q = store.open(workers=1, scheduler_reap_interval=1)
    started, stopped = threading.Event(), threading.Event()
    ran = []
    first = q.enqueue("long", encode_payload())
    waiting = q.enqueue("note", encode_payload(("waiting",)))
    gates = {"waiting": opened(), "after": opened()}
    tasks = {"long": waiting_task(kind, started, stopped), "note": gated_task(kind, gates, ran)}
    with ThreadWorker(q, tasks, worker_id="taken-for-dead", heartbeat_interval=3600, async_concurrency=1):
        assert started.wait(WAIT_S)
        wait_for(lambda: status(q, waiting.id) == "running", what="the second job claimed")
        take_over(store, "taken-for-dead", first.id, waiting.id)
        q.worker_heartbeat("taken-for-dead")
        assert stopped.wait(WAIT_S)
        # Taken in the order claimed: once this one has run, the given-up one was passed over.
        after = q.enqueue("note", encode_payload(("after",)))
        wait_for(lambda: status(q, after.id) == "complete", what="a job claimed after the give-up")
    assert ran == ["after"]
    assert status(q, waiting.id) == "running"
    assert claimed_by(store, waiting.id) == ["the-new-owner"]


@pytest.mark.backends("postgres")  # one job's row held locked while the rest of the store answers
@pytest.mark.parametrize("kind", KINDS)
def test_a_give_up_that_comes_after_its_attempt_ended_spares_the_next_claim_of_the_job(store, kind, caplog):
    """The worker finds a claim taken over only after that attempt ended (its result still waiting to be
    settled); when the job is later claimed here again, that attempt runs."""
    q = store.open(workers=2, scheduler_reap_interval=1)
    gates = {"held": threading.Event(), "late": threading.Event()}
    ran, ended = [], []
    held = q.enqueue("gated", encode_payload(("held",)))
    late = q.enqueue("gated", encode_payload(("late",)))
    worker = "taken-for-dead"
    with ThreadWorker(q, {"gated": gated_task(kind, gates, ran, ended)}, worker_id=worker, heartbeat_interval=3600,
                      async_concurrency=2):
        wait_for(lambda: sorted(ran) == ["held", "late"], what="both attempts started")
        with HeldPgRow(store.location[len("postgres:"):], "jobs", held.id) as row:
            # The settle of `held` waits on its row, and `late`'s result behind it.
            gates["held"].set()
            wait_for(row.waiters, what="the settle of the held job waiting")
            gates["late"].set()
            wait_for(lambda: "late" in ended, what="the attempt of the late job ended")
            take_over(store, worker, late.id)
            q.worker_heartbeat(worker)
            wait_for(lambda: any(f"job {late.id} is proceeding under another worker's claim" in r.getMessage()
                                 for r in caplog.records), what="the give-up")
        wait_for(lambda: status(q, held.id) == "complete", what="the held job settled")
        # The new owner hands the job back (its attempt failed and is retried, say); it is claimed here again.
        store.execute("DELETE FROM execution_claims WHERE job_id = ?", (late.id,))
        store.execute("UPDATE jobs SET status = ? WHERE id = ?", (STATUS_CODES["pending"], late.id))
        wait_for(lambda: status(q, late.id) == "complete", what="the job claimed again to run")
    assert sorted(ran) == ["held", "late", "late"]


# Redis has the smallest limit (8 MiB), so the result need not be large on the SQL backends too.
@pytest.mark.backends("redis")
def test_a_result_over_the_backends_limit_fails_its_job_without_retries(q):
    limit = 8 * 1024 * 1024
    job = q.enqueue("big", encode_payload(), max_retries=3)
    with ThreadWorker(q, {"big": lambda: bytes(limit)}):
        (entry,) = wait_for(lambda: q.dead_letters(), what="the dead letter")
    size = len(cloudpickle.dumps(bytes(limit)))
    assert (entry["original_job_id"], entry["retry_count"]) == (job.id, 0)
    assert entry["error"] == f"result is {size} bytes, over the redis limit of {limit} bytes"


@pytest.mark.backends("sqlite")  # a trigger keeps the stale row
def test_a_heartbeat_whose_reaping_fails_raises(store, q):
    store.register_worker("beating")
    store.register_worker("silent", heartbeat=0)
    # The stale row cannot be removed, so the leader's sweep fails after the beat was written.
    store.execute("CREATE TRIGGER keep_workers BEFORE DELETE ON workers BEGIN SELECT RAISE(ABORT, 'kept'); END")
    with pytest.raises(RuntimeError, match="kept"):
        q.worker_heartbeat("beating")
    assert {w["worker_id"] for w in q.list_workers()} == {"beating", "silent"}


def test_the_entry_heartbeat_carries_a_registry_drain_to_the_worker(q):
    w = ThreadWorker(q, {"t": lambda: None}, worker_id="beating", heartbeat_interval=0.05)
    w.__enter__()
    try:
        wait_for(lambda: len(q.list_workers()) == 1, what="registration")
        q.set_worker_status("beating", "draining")
        w.thread.join(10)
        assert not w.thread.is_alive()
    finally:
        w.stop()


def test_an_executor_that_fails_to_start_leaves_no_registry_row(q, monkeypatch):
    import tarvok.async_support.executor as executor

    class Broken:
        def __init__(self, *args):
            raise RuntimeError("no event loop for you")

    monkeypatch.setattr(executor, "AsyncTaskExecutor", Broken)
    with pytest.raises(RuntimeError, match="no event loop for you"):
        q.run_worker({"t": lambda: None}, [])
    assert len(q.list_workers()) == 0


def test_a_coroutine_job_the_executor_refuses_fails_with_the_submit_error(q, monkeypatch):
    import tarvok.async_support.executor as executor

    def refuse(self, attempt, permit):
        raise RuntimeError("no room")

    monkeypatch.setattr(executor.AsyncTaskExecutor, "submit_job", refuse)

    async def coro():
        return 1

    job = q.enqueue("coro", encode_payload(), max_retries=0)
    with ThreadWorker(q, {"coro": coro}):
        wait_for(lambda: dead_letter(q, job.id), what="the dead letter")
    assert dead_letter(q, job.id)[0] == "async submit error: RuntimeError: no room"


def test_higher_priorities_start_first(store, backend):
    q = store.open(workers=1)
    ran = []
    for name, priority in [("below", -5), ("zero", 0), ("high", 10)]:
        q.enqueue("t", encode_payload((name,)), priority=priority)
    with ThreadWorker(q, {"t": ran.append}):
        wait_for(lambda: len(ran) == 3, what="three runs")
    # "below" was enqueued first: where it counts as 0 it runs before "zero".
    assert ran == (["high", "below", "zero"] if expect("priority_below_zero_counts_as_zero", backend)
                   else ["high", "zero", "below"])


def test_a_lifo_queue_is_served_in_the_order_its_backend_claims(store, backend):
    q = store.open(workers=1)
    ran = []
    for i in range(3):
        q.enqueue("t", encode_payload((i,)), queue="l")
    configs = json.dumps({"l": {"dispatch_order": "lifo"}})
    with ThreadWorker(q, {"t": ran.append}, queues=["l"], queue_configs=configs):
        wait_for(lambda: len(ran) == 3, what="three runs")
    assert ran == ([2, 1, 0] if expect("lifo_queue_newest_first", backend) else [0, 1, 2])

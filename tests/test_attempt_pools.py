"""The same payloads through a plain task and a coroutine task: one attempt pipeline, so the same
stored outcome and the same task context on both pools."""

import os
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

from tarvok import _tarvok
from tarvok.context import QueueRef, current_job, encode_payload, install_queue_ref
from tarvok.exceptions import TaskCancelledError
from tarvok.steps.errors import StepSleepSignal

from queue_helpers import query
from worker_helpers import ThreadWorker, wait_for


@pytest.fixture(autouse=True)
def no_queue_ref():
    install_queue_ref(None)
    yield
    install_queue_ref(None)


def add(a, b):
    return a + b


def fails_once():
    if current_job().retry_count == 0:
        raise ValueError("first attempt fails")
    return "second"


def naps_once():
    ctx = current_job()
    outcome = ctx.steps.open_step_session(ctx.id, ctx.retry_count).sleep_for(50, name="nap")
    if not outcome.elapsed:
        raise StepSleepSignal(outcome.wake_at)
    return "rested"


def cancels():
    raise TaskCancelledError("stop")


def refuses():
    raise ValueError("bad input")


NO_RETRY_ON_VALUE_ERROR = {"dont_retry_on": [ValueError]}

# The last line of the stored error of a payload that does not decode to (args, kwargs).
NOT_A_PAYLOAD = (
    "the job's payload is not an encode_payload(args, kwargs) value: enqueue the job with "
    "encode_payload(args, kwargs) (tarvok.encode_payload, or the installed queue serializer's "
    "dumps((args, kwargs))), not with the arguments themselves"
)

# id, payload, task body, queue settings (and "retry_filters": the filter entry of both tasks), the
# stored (status, result or last error line, retry_count), and the retry_count of each attempt that
# reached the task body
CASES = [
    ("tuple_args", encode_payload((2, 3)), add, {}, ("complete", 5, 0), [0]),
    ("list_args", cloudpickle.dumps(([2, 3], {})), add, {}, ("dead", NOT_A_PAYLOAD, 1), []),
    ("arguments_as_payload", (2, 3), add, {}, ("dead", NOT_A_PAYLOAD, 1), []),
    ("kwargs", encode_payload((), {"a": 2, "b": 3}), add, {}, ("complete", 5, 0), [0]),
    ("no_kwargs_item", cloudpickle.dumps(((2, 3), None)), add, {}, ("complete", 5, 0), [0]),
    ("namespace", encode_payload(), lambda: None, {"namespace": "ns1"}, ("complete", None, 0), [0]),
    ("retry", encode_payload(), fails_once, {}, ("complete", "second", 1), [0, 1]),
    ("durable_sleep", encode_payload(), naps_once, {}, ("complete", "rested", 0), [0, 0]),
    ("cancel", encode_payload(), cancels, {}, ("cancelled", None, 0), [0]),
    ("dont_retry_on", encode_payload(), refuses, {"retry_filters": NO_RETRY_ON_VALUE_ERROR},
     ("dead", "ValueError: bad input", 0), [0]),
]


def as_coroutine(body):
    async def task(*args, **kwargs):
        return body(*args, **kwargs)

    return task


def stored_outcome(q, db, job_id):
    dead = query(db, "SELECT error, retry_count FROM dead_letter WHERE original_job_id = ?", (job_id,))
    if dead:
        error, retries = dead[0]
        return ("dead", error.splitlines()[-1], retries)
    job = q.get_job(job_id)
    if job is None or job.status not in ("complete", "cancelled"):
        return None
    result = cloudpickle.loads(job.result_bytes) if job.result_bytes is not None else None
    return (job.status, result, job.retry_count)


@pytest.mark.parametrize(
    "payload, body, settings, expected, attempts", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_plain_and_coroutine_tasks_store_the_same_outcome_and_see_the_same_context(
    tmp_path, payload, body, settings, expected, attempts
):
    settings = dict(settings)
    retry_filter = settings.pop("retry_filters", None)
    if retry_filter:
        install_queue_ref(QueueRef(retry_filters={"plain": retry_filter, "coro": retry_filter}))
    db = str(tmp_path / "q.db")
    q = _tarvok.ZeRezur(db, workers=2, **settings)
    seen = {"plain": [], "coro": []}

    def recording(name):
        def run(*args, **kwargs):
            ctx = current_job()
            seen[name].append((ctx.id, ctx.task_name, ctx.retry_count, ctx.queue_name, ctx.namespace, ctx.metadata))
            return body(*args, **kwargs)

        return run

    tasks = {"plain": recording("plain"), "coro": as_coroutine(recording("coro"))}
    configs = [_tarvok.PyTaskConfig(name, max_retries=1, retry_backoff=0.0) for name in tasks]
    jobs = {name: q.enqueue(name, payload, max_retries=1, metadata='{"m": 1}') for name in tasks}
    with ThreadWorker(q, tasks, configs):
        outcomes = wait_for(
            lambda: all((o := {n: stored_outcome(q, db, j.id) for n, j in jobs.items()}).values()) and o,
            what="both outcomes",
        )
    assert outcomes == {"plain": expected, "coro": expected}
    namespace = settings.get("namespace")
    for name, job in jobs.items():
        assert seen[name] == [(job.id, name, n, "default", namespace, '{"m": 1}') for n in attempts]


def test_a_queue_ref_installed_while_the_worker_runs_codes_the_attempts_after_it(tmp_path):
    coded = []

    class Recording(QueueRef):
        def _deserialize_payload(self, task_name, payload):
            coded.append(("decode", task_name))
            return super()._deserialize_payload(task_name, payload)

        def _serialize_result(self, task_name, value):
            coded.append(("encode", task_name, value))
            return super()._serialize_result(task_name, value)

    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=2)
    tasks = {"plain": add, "coro": as_coroutine(add)}

    def results(jobs):
        done = [q.get_job(j.id) for j in jobs]
        if all(d is not None and d.status == "complete" for d in done):
            return [cloudpickle.loads(d.result_bytes) for d in done]
        return None

    with ThreadWorker(q, tasks):
        before = [q.enqueue(name, encode_payload((1, 2))) for name in tasks]
        assert wait_for(lambda: results(before), what="the attempts before the reference") == [3, 3]
        install_queue_ref(Recording())
        after = [q.enqueue(name, encode_payload((3, 4))) for name in tasks]
        assert wait_for(lambda: results(after), what="the attempts after it") == [7, 7]
    assert sorted(coded) == [("decode", "coro"), ("decode", "plain"), ("encode", "coro", 7), ("encode", "plain", 7)]


@pytest.mark.parametrize("shape", [bytearray, list], ids=["bytearray", "list of ints"])
def test_a_serializer_may_return_any_bytes_like_result(tmp_path, shape):
    class Shaped(QueueRef):
        def _serialize_result(self, task_name, value):
            return shape(super()._serialize_result(task_name, value))

    install_queue_ref(Shaped())
    db = str(tmp_path / "q.db")
    q = _tarvok.ZeRezur(db, workers=2)
    tasks = {"plain": add, "coro": as_coroutine(add)}
    jobs = [q.enqueue(name, encode_payload((1, 2)), max_retries=0) for name in tasks]
    with ThreadWorker(q, tasks):
        outcomes = wait_for(
            lambda: all(o := [stored_outcome(q, db, j.id) for j in jobs]) and o, what="both outcomes"
        )
    assert outcomes == [("complete", 3, 0), ("complete", 3, 0)]


def test_received_and_succeeded_lines_share_the_task_executor_logger(tmp_path):
    # In a fresh process: the bridge reads each logger's level once, on the target's first record.
    script = textwrap.dedent(
        """
        import logging, sys
        sys.path.insert(0, sys.argv[2])
        from tarvok import _tarvok
        from tarvok.context import encode_payload
        from tarvok.logging_config import configure_logging
        from worker_helpers import ThreadWorker, wait_for

        records = []
        class Capture(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.getMessage()))
        logging.getLogger("_tarvok").addHandler(Capture())
        logging.getLogger("_tarvok").setLevel(logging.INFO)
        configure_logging()
        q = _tarvok.ZeRezur(sys.argv[1])
        job = q.enqueue("t", encode_payload())
        with ThreadWorker(q, {"t": lambda: None}):
            wait_for(lambda: q.get_job(job.id).status == "complete", what="completion")
        wait_for(lambda: any("succeeded in" in m for _, m in records), what="the success line")
        print(sorted({(name, m.split("]")[-1].split()[0]) for name, m in records if job.id in m}))
        """
    )
    tests_dir = os.path.dirname(__file__)
    out = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "q.db"), tests_dir],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout
    target = "_tarvok.native_async.task_executor"
    assert out.strip() == str([(target, "received"), (target, "succeeded")])



# The retry rule of the task, and how many attempts the job then makes (each ends in a job error).
PAYLOAD_RULES = [
    pytest.param({}, 2, id="retried"),
    pytest.param({"retry_filters": {"dont_retry_on": [pickle.UnpicklingError]}}, 1, id="dont_retry_on"),
]


@pytest.mark.backends()
@pytest.mark.parametrize("rule, attempts", PAYLOAD_RULES)
def test_a_payload_that_is_not_encode_payload_says_what_a_payload_must_be(store, rule, attempts):
    if "retry_filters" in rule:
        install_queue_ref(QueueRef(retry_filters={"plain": rule["retry_filters"], "coro": rule["retry_filters"]}))
    q = store.open(workers=2)
    tasks = {"plain": add, "coro": as_coroutine(add)}
    configs = [_tarvok.PyTaskConfig(name, max_retries=1, retry_backoff=0.0) for name in tasks]
    # The arguments themselves: a sequence of integers is stored as the bytes 2 and 3.
    jobs = {name: q.enqueue(name, (2, 3), max_retries=1) for name in tasks}
    with ThreadWorker(q, tasks, configs):
        dead = wait_for(
            lambda: len(d := [e for e in q.dead_letters(limit=100) if e["original_job_id"] in
                              {j.id for j in jobs.values()}]) == 2 and d,
            what="both jobs dead",
        )
    for entry in dead:
        # The decoder's own line stays, the type the retry rule matched on with it; the note follows.
        assert entry["error"].splitlines()[-2:] == ["_pickle.UnpicklingError: invalid load key, '\\x02'.",
                                                    NOT_A_PAYLOAD]
        assert entry["retry_count"] == attempts - 1
    for job in jobs.values():
        errors = q.get_job_errors(job.id)
        assert [e["error"].splitlines()[-1] for e in errors] == [NOT_A_PAYLOAD] * attempts

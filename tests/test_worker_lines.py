"""What a worker says on its own: one line at start naming what it serves, one line as it begins to
drain naming what asked for the stop, and nothing above debug from a prefork pool's clean shutdown.

The queues are the probe module's ZeRezur, whose log bridge can be flushed: every record a worker
logged before run_worker returned is in Python's logging by the time flush_logs returns."""

import logging
import os
import re
import signal
import textwrap

import pytest

import _tarvok_probe as probe
from tarvok.context import encode_payload
from tarvok.worker import run_worker

from store_helpers import PG_URL, REDIS_URL
from worker_helpers import ThreadWorker, wait_for

WORKER_LOGGER = "_tarvok.py_queue.worker"
PREFORK_LOGGER = "_tarvok.prefork"


def probe_queue(store, **kwargs):
    """A probe queue on the test's store (the Redis prefix is already in the environment)."""
    if store.backend == "postgres":
        return probe.ZeRezur(backend="postgres", db_url=PG_URL, schema=store.location[len("postgres:"):], **kwargs)
    if store.backend == "redis":
        return probe.ZeRezur(backend="redis", db_url=REDIS_URL, **kwargs)
    return probe.ZeRezur(db_path=store.location, **kwargs)


@pytest.fixture
def lines():
    """lines(logger) -> the (level, message) records the bridge delivered to that logger so far."""
    attached = {}

    class Capture(logging.Handler):
        def __init__(self):
            super().__init__(logging.NOTSET)
            self.records = []

        def emit(self, record):
            self.records.append((record.levelno, record.getMessage()))

    def read(name):
        if name not in attached:
            raise KeyError(f"{name} is not captured")
        probe.flush_logs()
        return list(attached[name][1].records)

    def capture(*names):
        for name in names:
            logger, handler = logging.getLogger(name), Capture()
            logger.addHandler(handler)
            attached[name] = (logger, handler, logger.level)
            logger.setLevel(logging.DEBUG)
        probe.init_logging()

    read.capture = capture
    yield read
    for logger, handler, level in attached.values():
        logger.removeHandler(handler)
        logger.setLevel(level)


def stop_by_request(q, worker_id):
    q.request_shutdown()


def stop_by_signal(signum):
    def send(q, worker_id):
        os.kill(os.getpid(), signum)

    return send


def stop_by_registry(q, worker_id):
    q.set_worker_status(worker_id, "draining")
    q.worker_heartbeat(worker_id)


# How the running job's task asks for the stop; what the drain line then names; its level.
STOPS = [
    pytest.param(stop_by_request, "request_shutdown()", logging.INFO, id="request_shutdown"),
    pytest.param(stop_by_signal(signal.SIGTERM), "SIGTERM", logging.WARNING, id="SIGTERM"),
    pytest.param(stop_by_signal(signal.SIGINT), "SIGINT; Ctrl-C again to stop now", logging.WARNING, id="SIGINT"),
    pytest.param(stop_by_registry, "a drain request in the worker registry", logging.INFO, id="registry"),
]


@pytest.mark.backends()
@pytest.mark.parametrize("stop, reason, level", STOPS)
def test_a_worker_names_what_it_serves_and_what_asked_it_to_stop(store, lines, stop, reason, level):
    lines.capture(WORKER_LOGGER)
    q = probe_queue(store, workers=3)
    worker_id = f"lines-{os.getpid()}"
    q.enqueue("stopper", encode_payload(), queue="mail")

    async def later():
        pass

    # In the main thread, so that the package's handlers catch the signals the task sends.
    run_worker(q, {"stopper": lambda: stop(q, worker_id), "later": later}, worker_id=worker_id,
               queues=["default", "mail"], async_concurrency=7, heartbeat_interval=3600)

    said = [(lvl, text) for lvl, text in lines(WORKER_LOGGER) if " started: " in text or "draining" in text]
    assert said[0] == (logging.INFO, f"[tarvok] worker {worker_id} started: queues default, mail; "
                                     "tasks stopper, later; pool threads (3 plain tasks and 7 coroutines at once)")
    (drain,) = said[1:]
    assert drain[0] == level
    # The stopping job may or may not have been settled by the time the loop saw the request.
    assert re.fullmatch(rf"\[tarvok\] draining [01] job\(s\): stop asked by {re.escape(reason)}", drain[1]), drain


APP = textwrap.dedent(
    """
    def echo(value):
        return value

    tasks = {"echo": echo}
    """
)


def test_a_prefork_pool_shut_down_cleanly_logs_nothing_above_debug(tmp_path, monkeypatch, lines):
    (tmp_path / "lines_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.delenv("TARVOK_PYTHON", raising=False)
    monkeypatch.setenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS", "5000")
    lines.capture(PREFORK_LOGGER, WORKER_LOGGER)
    q = probe.ZeRezur(db_path=str(tmp_path / "q.db"), workers=2)
    job = q.enqueue("echo", encode_payload(("hi",)))
    with ThreadWorker(q, {"echo": lambda value: value}, worker_id="forked", pool="prefork",
                      app_path="lines_app:tasks"):
        wait_for(lambda: q.get_job(job.id).status == "complete", what="the job to run in a child")

    assert (logging.INFO, "[tarvok] worker forked started: queues default; tasks echo; pool prefork (2 children)") \
        in lines(WORKER_LOGGER)
    said = lines(PREFORK_LOGGER)
    assert [text for lvl, text in said if lvl > logging.INFO] == []
    assert sorted(text for lvl, text in said if lvl == logging.DEBUG and "closed its output" in text) == [
        f"[tarvok] prefork child {n} closed its output after shutdown" for n in (0, 1)
    ]

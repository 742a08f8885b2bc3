"""The prefork pool with real children: jobs run in other processes, results stored."""

import os
import signal
import sys
import textwrap
import time

import cloudpickle
import pytest

import _tarvok
from tarvok.context import encode_payload
from worker_helpers import WAIT_S, ThreadWorker, wait_for

APP = textwrap.dedent(
    """
    import os, pathlib, time
    import cloudpickle
    import _tarvok
    from tarvok.context import current_job

    here = pathlib.Path(os.environ["PREFORK_TEST_DIR"])

    def started(name):
        (here / f"{name}.pid").write_text(str(os.getpid()))

    def pid():
        print("a print goes to stderr, not into a frame")
        return os.getpid()

    def hang():
        started("hang")
        # Short sleeps: a cancel is raised in the task's thread between two of them.
        for _ in range(1200):
            time.sleep(0.05)

    def die_once():
        if current_job().retry_count == 0:
            started("die_once")
            time.sleep(60)
        return os.getpid()

    def pay():
        ctx = current_job()
        session = ctx.steps.open_step_session(ctx.id, ctx.retry_count)
        decision = session.begin_run("charge")
        if decision.memoized is not None:
            receipt = cloudpickle.loads(decision.memoized)
        else:
            with open(here / "charges", "a") as charges:
                charges.write("charged\\n")
            receipt = "receipt-1"
            session.commit_run(decision, cloudpickle.dumps(receipt))
        if ctx.retry_count == 0:
            raise RuntimeError("crash after the charge")
        return receipt

    tasks = {"pid": pid, "hang": hang, "die_once": die_once, "pay": pay}

    class app:
        pass

    app.tasks = tasks
    app.queue = _tarvok.ZeRezur(str(here / "q.db"))
    """
)


def pid_file(where, name):
    path = where / f"{name}.pid"
    return path.read_text() if path.exists() else None


def prefork_children():
    """Pids of this process's children that run the prefork child module."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                argv = cmdline.read().split(b"\0")
        except OSError:
            continue
        if ppid == os.getpid() and b"tarvok.prefork" in argv:
            found.append(int(entry))
    return found


@pytest.fixture
def app(tmp_path, monkeypatch):
    (tmp_path / "prefork_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS", "5000")
    monkeypatch.delenv("TARVOK_PYTHON", raising=False)
    monkeypatch.setenv("PREFORK_TEST_DIR", str(tmp_path))
    sys.path.insert(0, str(tmp_path))
    import prefork_app

    yield prefork_app
    sys.path.remove(str(tmp_path))
    sys.modules.pop("prefork_app", None)


def status(q, job_id):
    job = q.get_job(job_id)
    return job.status if job is not None else None


def test_jobs_run_in_child_processes(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=2)
    ids = [q.enqueue("pid", encode_payload()).id for _ in range(3)]
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks"):
        wait_for(lambda: all(status(q, i) == "complete" for i in ids), what="jobs complete")
    pids = {cloudpickle.loads(q.get_job(i).result_bytes) for i in ids}
    assert os.getpid() not in pids



def test_a_payload_that_is_not_encode_payload_fails_in_the_child_saying_what_it_must_be(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("pid", (2, 3), max_retries=0)
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks"):
        failed = wait_for(lambda: (j := q.get_job(job.id)) is not None and j.error and j, what="the failure")
    assert failed.error.splitlines()[-1].startswith(
        "the job's payload is not an encode_payload(args, kwargs) value: enqueue the job with "
        "encode_payload(args, kwargs)")


def test_a_job_past_its_timeout_fails_and_its_slot_gets_a_new_child(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    hung = q.enqueue("hang", encode_payload(), timeout=1, max_retries=0)
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks"):
        hung_pid = int(wait_for(lambda: pid_file(tmp_path, "hang"), what="the hanging task to start"))
        started = time.monotonic()
        job = wait_for(lambda: (j := q.get_job(hung.id)) is not None and j.error and j, what="the time-out")
        # The task starts a few ms after its dispatch, so this under-reads the time-out a little.
        assert time.monotonic() - started >= 0.95
        assert job.error == "job timed out after 1000ms"
        after = q.enqueue("pid", encode_payload())
        wait_for(lambda: status(q, after.id) == "complete", what="a job after the time-out")
    assert cloudpickle.loads(q.get_job(after.id).result_bytes) != hung_pid


def test_request_cancel_ends_a_running_job_cancelled(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("hang", encode_payload())
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks"):
        wait_for(lambda: pid_file(tmp_path, "hang"), what="the task to start")
        assert q.request_cancel(job.id) is True
        wait_for(lambda: status(q, job.id) == "cancelled", what="the cancel")


def test_a_killed_child_has_its_job_retried_in_a_new_child(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("die_once", encode_payload(), max_retries=2)
    configs = [_tarvok.PyTaskConfig("die_once", max_retries=2, retry_backoff=0.0)]
    with ThreadWorker(q, app.tasks, configs, pool="prefork", app_path="prefork_app:tasks"):
        first = int(wait_for(lambda: pid_file(tmp_path, "die_once"), what="the first attempt"))
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: status(q, job.id) == "complete", what="the retry")
    assert cloudpickle.loads(q.get_job(job.id).result_bytes) not in (first, os.getpid())


def test_a_child_whose_claim_was_taken_over_is_killed_and_settles_nothing(tmp_path, app):
    import sqlite3
    from contextlib import closing

    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("hang", encode_payload())
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks", worker_id="taken-for-dead",
                      heartbeat_interval=3600):
        child = int(wait_for(lambda: pid_file(tmp_path, "hang"), what="the task to start"))
        # Another worker reaped this one and took its claim over, and lives on.
        with closing(sqlite3.connect(tmp_path / "q.db")) as db:
            db.execute("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('the-new-owner', ?)",
                       (int(time.time() * 1000),))
            db.execute("DELETE FROM workers WHERE worker_id = 'taken-for-dead'")
            db.execute("UPDATE execution_claims SET worker_id = 'the-new-owner' WHERE job_id = ?", (job.id,))
            db.commit()
        q.worker_heartbeat("taken-for-dead")
        wait_for(lambda: not os.path.exists(f"/proc/{child}") or open(f"/proc/{child}/stat").read().split()[2] == "Z",
                 what="the child killed")
        assert status(q, job.id) == "running"
    assert status(q, job.id) == "running"


def test_a_retried_job_replays_its_durable_step_in_a_child(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("pay", encode_payload(), max_retries=2)
    configs = [_tarvok.PyTaskConfig("pay", max_retries=2, retry_backoff=0.0)]
    with ThreadWorker(q, app.tasks, configs, pool="prefork", app_path="prefork_app:app"):
        wait_for(lambda: status(q, job.id) == "complete", what="the retried job")
    assert (tmp_path / "charges").read_text() == "charged\n"
    assert cloudpickle.loads(q.get_job(job.id).result_bytes) == "receipt-1"


def test_a_child_that_inherits_no_queue_refuses_durable_steps(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    job = q.enqueue("pay", encode_payload(), max_retries=2)
    # A plain dict of tasks: the child has no queue to open the inherited claim's steps on.
    with ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks"):
        failed = wait_for(lambda: (j := q.get_job(job.id)) is not None and j.error and j, what="the failure")
    assert f"job {job.id} uses durable steps, but this prefork child has no queue to record them in" in failed.error
    assert "app_path must name an object with `tasks` and `queue`" in failed.error
    assert (failed.status, failed.retry_count) == ("dead", 0)
    assert not (tmp_path / "charges").exists()


def test_shutdown_leaves_no_child(tmp_path, app):
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=2)
    worker = ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks", drain_timeout_secs=1)
    with worker:
        wait_for(lambda: len(prefork_children()) == 2, what="two children")
        # One child is busy when the worker stops.
        job = q.enqueue("hang", encode_payload())
        wait_for(lambda: pid_file(tmp_path, "hang"), what="a busy child")
        began = time.monotonic()
    took = time.monotonic() - began
    assert prefork_children() == []
    # The busy child was killed at the end of the 1 s budget, and its job is pending again.
    assert took < 1 + 1.0, f"the drain of a 1 s budget took {took:.2f} s"
    assert q.get_job(job.id).status == "pending"


FAKE_CHILD = """#!{python}
import sys, time
sys.path[:0] = {path!r}
from tarvok._frames import encode_frame, read_frame
out = sys.stdout.buffer
{body}
"""

FAKES = [
    # (case, body of the fake child, the logged line)
    (
        "protocol 2",
        "out.write(encode_frame({'type': 'hello', 'executor_id': 'fake', 'sdk': 'fake-sdk', 'version': '9.9',"
        " 'tasks': [], 'slots': 1, 'protocol_version': 2, 'capabilities': []})); out.flush()\n"
        "read_frame(sys.stdin.buffer); time.sleep(30)",
        "[tarvok] failed to spawn prefork child 0: child speaks worker protocol 2, we speak 1 (child is fake-sdk 9.9;"
        " check TARVOK_PYTHON points at the same install)",
    ),
    (
        "non-hello first frame",
        "out.write(encode_frame({'type': 'heartbeat', 'free_slots': 1})); out.flush(); time.sleep(30)",
        "[tarvok] failed to spawn prefork child 0: child sent a non-hello frame before the handshake completed",
    ),
    ("silent child", "time.sleep(30)", "[tarvok] failed to spawn prefork child 0: child handshake failed"),
]


@pytest.mark.parametrize("body,line", [f[1:] for f in FAKES], ids=[f[0] for f in FAKES])
def test_a_child_that_fails_its_start_stops_the_worker(tmp_path, app, monkeypatch, caplog, body, line):
    fake = tmp_path / "fake_child"
    fake.write_text(FAKE_CHILD.format(python=sys.executable, path=sys.path, body=body))
    fake.chmod(0o755)
    monkeypatch.setenv("TARVOK_PYTHON", str(fake))
    monkeypatch.setenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS", "500")
    q = _tarvok.ZeRezur(str(tmp_path / "q.db"), workers=1)
    worker = ThreadWorker(q, app.tasks, pool="prefork", app_path="prefork_app:tasks").__enter__()
    worker.thread.join(WAIT_S)
    assert not worker.thread.is_alive(), "the worker kept running without children"
    assert isinstance(worker.error, RuntimeError) and str(worker.error) == "no prefork children started"

    def messages():
        return [r.getMessage() for r in caplog.records]

    # The engine's records reach logging on the bridge's own thread, possibly after the worker ended.
    wait_for(lambda: "[tarvok] no prefork children started, aborting" in messages(), what="the abort line")
    assert any(m.startswith(line) for m in messages()), messages()
    assert prefork_children() == []

"""The prefork pool with real children: jobs run in other processes, results stored."""

import os
import sys
import textwrap

import cloudpickle
import pytest

import _tarvok
from tarvok.context import encode_payload
from worker_helpers import ThreadWorker, wait_for

APP = textwrap.dedent(
    """
    import os, time

    def pid():
        print("a print goes to stderr, not into a frame")
        return os.getpid()

    def hang():
        time.sleep(60)

    tasks = {"pid": pid, "hang": hang}
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch):
    (tmp_path / "prefork_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("TARVOK_PREFORK_HELLO_TIMEOUT_MS", "5000")
    monkeypatch.delenv("TARVOK_PYTHON", raising=False)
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


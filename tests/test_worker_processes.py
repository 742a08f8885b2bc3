"""Workers in their own processes sharing one store (a SQLite file or a PostgreSQL schema): a worker
killed mid-job, and two live workers side by side."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from worker_helpers import wait_for

SCRIPT = Path(__file__).with_name("worker_process.py")


def start_worker(db, log, worker_id, hang=False):
    env = dict(os.environ, TARVOK_TEST_HANG="1" if hang else "0")
    env["PYTHONPATH"] = os.pathsep.join([str(SCRIPT.parent), env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, str(SCRIPT), db, log, worker_id], env=env)


def stop_worker(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(40)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def log_lines(log):
    try:
        return [line.split() for line in Path(log).read_text().splitlines()]
    except FileNotFoundError:
        return []


def archived(read, ids):
    rows = read("SELECT id, status FROM archived_jobs")
    return {i: s for i, s in rows if i in ids}


@pytest.fixture
def files(store, tmp_path):
    """The store's location, its direct reads, the task log, and a queue on the store."""
    return store.location, store.rows, str(tmp_path / "tasks.log"), store.open()


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_job_of_a_killed_worker_is_recovered_and_nothing_is_lost_or_completed_twice(files):
    db, read, log, q = files
    ids = {j.id for j in q.enqueue_batch(["record"] * 1000, [encode_payload()] * 1000)}
    held = q.enqueue("hold", encode_payload((0,)), timeout=600).id
    ids.add(held)
    first = start_worker(db, log, "worker-a", hang=True)
    second = None
    try:
        wait_for(lambda: ["start", held, str(first.pid)] in log_lines(log), timeout=60, what="the held job")
        first.send_signal(signal.SIGKILL)
        first.wait(10)
        second = start_worker(db, log, "worker-b")
        # The held job comes back only after the dead worker's heartbeat is 30 s old.
        wait_for(lambda: len(archived(read, ids)) == len(ids), timeout=150, what="every job settled")
    finally:
        if first.poll() is None:
            first.kill()
        if second is not None:
            stop_worker(second)
    statuses = archived(read, ids)
    assert set(statuses.values()) == {2}  # Complete, once each: archived_jobs is keyed by id
    assert read("SELECT COUNT(*) FROM jobs")[0][0] == 0
    assert read("SELECT COUNT(*) FROM dead_letter")[0][0] == 0
    done = [line for line in log_lines(log) if line[0] == "done"]
    assert {line[1] for line in done} == ids
    assert ["done", held, str(second.pid)] in done


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_two_live_workers_never_take_each_others_jobs(files):
    db, read, log, q = files
    # Jobs that outlive the 30 s dead-worker window, and short ones around them.
    long_ids = [q.enqueue("hold", encode_payload((40,)), timeout=600).id for _ in range(2)]
    workers = [start_worker(db, log, "worker-a"), start_worker(db, log, "worker-b")]
    try:
        short_ids = []
        deadline = time.monotonic() + 65
        while time.monotonic() < deadline:
            short_ids += [j.id for j in q.enqueue_batch(["record"] * 20, [encode_payload()] * 20)]
            time.sleep(1)
        ids = set(long_ids) | set(short_ids)
        wait_for(lambda: len(archived(read, ids)) == len(ids), timeout=60, what="every job settled")
    finally:
        for w in workers:
            stop_worker(w)
    starts = [line[1] for line in log_lines(log) if line[0] == "start"]
    done = [line[1] for line in log_lines(log) if line[0] == "done"]
    assert sorted(starts) == sorted(long_ids)  # no long job ran a second time
    assert len(done) == len(set(done)) == len(ids)


def test_an_interrupt_raised_in_the_worker_loop_claims_nothing_more(tmp_path):
    import json

    db, ready = str(tmp_path / "q.db"), tmp_path / "ready"
    q = _tarvok.ZeRezur(db)
    q.enqueue_batch(["hold"] * 20, [encode_payload()] * 20)
    script = SCRIPT.with_name("signal_worker.py")
    proc = subprocess.Popen([sys.executable, str(script), db, str(ready)], stdout=subprocess.PIPE, text=True)
    try:
        wait_for(ready.exists, timeout=30, what="the first job to start")
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    report = json.loads(out.strip().splitlines()[-1])
    # One job was running in the one thread; the jobs handed to the stopped pool went back.
    assert report["counts"] == {"0": 19, "1": 1}  # by status: Pending 19, Running 1

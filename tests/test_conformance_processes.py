"""Workers and clients in processes of their own on one store, on every backend: a worker killed
mid-job, live workers side by side, processes racing to claim, enqueue racing cancel, and a lock
taken by several processes.

What ran is recorded out of band: every task appends a line to a log file and returns its worker's
pid, so the stored result names the run that completed each job.
"""

import collections
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import cloudpickle
import pytest

from tarvok.context import encode_payload

from worker_helpers import wait_for

HERE = Path(__file__).parent
BACKENDS = pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])


def helper_env(**extra):
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


def start_worker(location, log, worker_id, hang=False):
    env = helper_env(TARVOK_TEST_HANG="1" if hang else "0")
    return subprocess.Popen([sys.executable, str(HERE / "worker_process.py"), location, log, worker_id], env=env)


def start_racer(*args):
    return subprocess.Popen([sys.executable, str(HERE / "race_process.py"), *map(str, args)], env=helper_env())


def stop_worker(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(40)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def finish(proc, timeout):
    """Waits for a helper that ends by itself; kills it when it overruns."""
    try:
        assert proc.wait(timeout) == 0, f"helper exited with {proc.returncode}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def log_lines(log):
    try:
        return [line.split() for line in Path(log).read_text().splitlines()]
    except FileNotFoundError:
        return []


def runs(log):
    """The pids that finished each job, in log order: {job id: [pid, ...]}."""
    done = collections.defaultdict(list)
    for line in log_lines(log):
        if line[0] == "done":
            done[line[1]].append(int(line[2]))
    return done


def settled(q, log, ids):
    """Every job ran at least once and nothing is left pending or running."""
    stats = q.stats()
    return stats["pending"] == stats["running"] == 0 and ids <= runs(log).keys()


def stored_results(q, ids):
    """{job id: (status, result)} read back through the queue."""
    out = {}
    for job_id in ids:
        job = q.get_job(job_id)
        result = cloudpickle.loads(job.result_bytes) if job.result_bytes is not None else None
        out[job_id] = (job.status, result)
    return out


def wait_registered(q, count):
    wait_for(lambda: len(q.list_workers()) >= count, timeout=60, what=f"{count} workers registered")


@pytest.fixture
def store(open_store, backend, tmp_path):
    """A queue on the test's store, the location other processes open it with, and the task log."""
    return open_store(backend), open_store.location(backend), str(tmp_path / "tasks.log")


@BACKENDS
def test_a_job_of_a_killed_worker_is_recovered_and_nothing_is_lost_or_completed_twice(store):
    q, location, log = store
    held = q.enqueue("hold", encode_payload((0,)), timeout=600).id
    jobs = q.enqueue_batch(["record"] * 1000, [encode_payload((0.002,))] * 1000)
    ids = {held} | {j.id for j in jobs}
    first = start_worker(location, log, "worker-a", hang=True)
    second = None
    try:
        # Killed with the held job hanging and the rest part done: some claimed, some not yet.
        wait_for(lambda: ["start", held, str(first.pid)] in log_lines(log), timeout=60, what="the held job")
        wait_for(lambda: len(runs(log)) >= 200, timeout=60, what="200 jobs done")
        first.send_signal(signal.SIGKILL)
        first.wait(10)
        killed_runs = runs(log)
        assert len(killed_runs) < len(ids), "the first worker finished everything before it was killed"
        second = start_worker(location, log, "worker-b")
        # The dead worker's jobs come back only after its heartbeat is 30 s old.
        wait_for(lambda: settled(q, log, ids), timeout=150, what="every job settled")
    finally:
        if first.poll() is None:
            first.kill()
        if second is not None:
            stop_worker(second)
    assert q.dead_letters() == []
    done = runs(log)
    assert done.keys() == ids
    stored = stored_results(q, ids)
    for job_id in ids:
        pids = done[job_id]
        # The killed worker may have run a job whose completion it never stored; a live worker
        # runs each job once, and only after the dead one lost it.
        assert pids.count(second.pid) <= 1, (job_id, pids)
        assert set(pids) <= {first.pid, second.pid}
        assert pids.count(first.pid) <= 1, (job_id, pids)
        assert stored[job_id] == ("complete", pids[-1]), (job_id, pids)
    assert done[held] == [second.pid]


@BACKENDS
def test_two_live_workers_never_take_each_others_jobs(store):
    q, location, log = store
    # Jobs that outlive the 30 s dead-worker window, and short ones around them.
    long_ids = [q.enqueue("hold", encode_payload((40,)), timeout=600).id for _ in range(2)]
    workers = [start_worker(location, log, "worker-a"), start_worker(location, log, "worker-b")]
    try:
        short_ids = []
        deadline = time.monotonic() + 65
        while time.monotonic() < deadline:
            short_ids += [j.id for j in q.enqueue_batch(["record"] * 20, [encode_payload()] * 20)]
            time.sleep(1)
        ids = set(long_ids) | set(short_ids)
        wait_for(lambda: settled(q, log, ids), timeout=60, what="every job settled")
    finally:
        for w in workers:
            stop_worker(w)
    starts = [line[1] for line in log_lines(log) if line[0] == "start"]
    done = [line[1] for line in log_lines(log) if line[0] == "done"]
    assert sorted(starts) == sorted(long_ids)  # no long job ran a second time
    assert len(done) == len(set(done)) == len(ids)
    assert {status for status, _ in stored_results(q, ids).values()} == {"complete"}


@BACKENDS
def test_four_processes_claiming_one_queue_run_every_job_once(store):
    q, location, log = store
    workers = [start_worker(location, log, f"worker-{n}") for n in range(4)]
    try:
        wait_registered(q, 4)
        ids = {j.id for j in q.enqueue_batch(["record"] * 2000, [encode_payload((0.001,))] * 2000)}
        wait_for(lambda: settled(q, log, ids), timeout=120, what="every job settled")
    finally:
        for w in workers:
            stop_worker(w)
    done = runs(log)
    assert done.keys() == ids
    assert {job_id: len(pids) for job_id, pids in done.items() if len(pids) != 1} == {}
    stored = stored_results(q, ids)
    assert {job_id for job_id in ids if stored[job_id] != ("complete", done[job_id][0])} == set()
    assert len({pids[0] for pids in done.values()}) > 1, "one process took every job: nothing raced"


@BACKENDS
def test_enqueue_racing_cancel_ends_each_job_cancelled_or_done_never_both(store, tmp_path):
    q, location, log = store
    count = 400
    ids_file, answers = tmp_path / "ids", tmp_path / "answers"
    worker = start_worker(location, log, "worker-a")
    try:
        wait_registered(q, 1)
        canceller = start_racer("cancel", location, ids_file, answers, count)
        # The canceller makes its answers file once its store is open: a canceller still starting
        # up while the enqueuer runs would only ever meet jobs already claimed.
        wait_for(answers.exists, timeout=60, what="the canceller to open its store")
        enqueuer = start_racer("enqueue", location, ids_file, count)
        finish(enqueuer, 120)
        finish(canceller, 150)
        answered = {job_id: flag == "True" for flag, job_id in log_lines(answers)}
        kept = {job_id for job_id, cancelled in answered.items() if not cancelled}
        wait_for(lambda: settled(q, log, kept), timeout=60, what="every job kept settled")
    finally:
        stop_worker(worker)
    enqueued = {line[0] for line in log_lines(ids_file)}
    assert len(enqueued) == count
    assert answered.keys() == enqueued
    done = runs(log)
    stored = stored_results(q, enqueued)
    for job_id, cancelled in answered.items():
        if cancelled:
            assert (stored[job_id][0], done.get(job_id)) == ("cancelled", None), job_id
        else:
            assert stored[job_id] == ("complete", worker.pid) and done[job_id] == [worker.pid], job_id
    assert done.keys() <= enqueued
    assert q.dead_letters() == []
    # Cancels came both before and after the claims, or the case raced nothing.
    assert set(answered.values()) == {True, False}


@BACKENDS
def test_a_lock_shared_by_processes_never_has_two_holders(store, tmp_path):
    q, location, log = store
    marker = tmp_path / "holder"
    racers = [start_racer("lock", location, log, marker, 300) for _ in range(4)]
    ready = [tmp_path / f"holder.ready.{r.pid}" for r in racers]
    try:
        wait_for(lambda: all(path.exists() for path in ready), timeout=60, what="every racer to open its store")
    finally:
        (tmp_path / "holder.go").touch()  # no racer waits past the test
    for racer in racers:
        finish(racer, 120)
    lines = log_lines(log)
    assert [line for line in lines if line[0] != "held"] == []  # no overlap, no lost lease
    holders = collections.Counter(int(pid) for _, pid in lines)
    assert set(holders) <= {r.pid for r in racers}
    assert len(holders) > 1, "one process took every hold: nothing raced"
    assert q.get_lock_info("stress") is None

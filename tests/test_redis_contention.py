"""Redis operations that commit as one unit must not fail because unrelated traffic writes other
queues at the same time: writer processes enqueue and cancel on queues of their own while the
processes under test run the operation. Each case prints its figures (calls, failures, time per
call) so a run with -s shows them.
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).parent
WRITERS = 4
RUNNERS = 2


def helper_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


def run_contention(store, tmp_path, role, *args):
    """Starts the writers and the runners together; the runners' lines once they are done."""
    ready, go, stop = tmp_path / "ready", tmp_path / "go", tmp_path / "stop"
    outs = [tmp_path / f"out.{i}" for i in range(RUNNERS)]
    script = str(HERE / "contention_process.py")
    env = helper_env()
    procs = [subprocess.Popen([sys.executable, script, "writer", store.location, ready, go, stop], env=env)
             for _ in range(WRITERS)]
    runners = [subprocess.Popen([sys.executable, script, role, store.location, ready, go, out, *map(str, args)],
                                env=env) for out in outs]
    procs += runners
    try:
        deadline = time.monotonic() + 60
        while len(list(tmp_path.glob("ready.*"))) < len(procs):
            assert time.monotonic() < deadline, "the helpers never opened their stores"
            assert all(p.poll() is None for p in procs), "a helper exited before the start"
            time.sleep(0.01)
        go.touch()
        for runner in runners:
            assert runner.wait(120) == 0, f"{role} helper exited with {runner.returncode}"
        stop.touch()
        for proc in procs:
            assert proc.wait(30) == 0, f"writer exited with {proc.returncode}"
    finally:
        stop.touch()
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
    lines = [line.split(" ", 2) for out in outs for line in out.read_text().splitlines()]
    seconds = sum(float(line[1]) for line in lines)
    errors = [line[2] if len(line) > 2 else "" for line in lines if line[0] == "error"]
    print(f"\n{role}: {len(lines)} calls, {len(errors)} failures, {1000 * seconds / max(len(lines), 1):.2f} ms a call")
    return lines, errors


@pytest.mark.backends("redis")
def test_capped_debounce_beside_unrelated_writes(store, tmp_path, backend):
    calls, cap = 250, 250  # half of the 2 x 250 fresh keys fit under the cap
    lines, errors = run_contention(store, tmp_path, "debounce", calls, cap)
    assert errors == []
    stored = sum(1 for line in lines if line[0] == "ok")
    assert stored == cap  # every call below the cap inserted; the rest were refused as full
    q = store.open()
    assert q.count_pending_by_queue("capped") == cap


@pytest.mark.backends("redis")
def test_cancel_cascade_beside_unrelated_writes(store, tmp_path, backend):
    lines, errors = run_contention(store, tmp_path, "cascade", 150)
    assert errors == []
    assert len(lines) == RUNNERS * 150

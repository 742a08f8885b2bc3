"""Workflow node results, fail-fast and the run's end, single-node transitions, gates, fan-out and
deferred jobs, on each backend. The tests play the workflow tracker by hand; real workers run jobs
where the backend can claim them."""

import itertools
import json
import logging
import multiprocessing
import threading

import pytest

import _tarvok

from tarvok.context import encode_payload

from queue_helpers import execute
from store_helpers import open_location
from worker_helpers import ThreadWorker, wait_for

BACKENDS = ["sqlite", "postgres", "redis"]
# The backends the real-worker cases run on.
WORKER_BACKENDS = ["sqlite", "postgres", "redis"]

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
GRAPH_NAMES = itertools.count()  # every submission its own definition
FAN_OUT = ("t", "default", 0, 1000, 0)  # task_name, queue, max_retries, timeout_ms, priority


def submit(q, steps, deferred=(), payload=b"", **kwargs):
    """Submits steps given as {name: [predecessors]}; returns the run id."""
    b = _tarvok.PyWorkflowBuilder()
    for name, after in steps.items():
        b.add_step(name, "t", after=list(after))
    d, m = b.serialize()
    payloads = {name: payload for name in steps if name not in deferred}
    return q.submit_workflow(f"wf-{next(GRAPH_NAMES)}", 1, d, m, payloads, deferred_node_names=list(deferred), **kwargs).run_id


def nodes(q, run_id):
    """Node name to PyWorkflowRunNode."""
    return {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}


def statuses(q, run_id):
    return {name: n.status for name, n in nodes(q, run_id).items()}


def report(q, run_id, node, succeeded=True, **kwargs):
    return q.mark_workflow_node_result(nodes(q, run_id)[node].job_id, succeeded, **kwargs)


# ---- node results, fail-fast and the run's end ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_then_b_ends_the_run_once_and_a_stranger_job_moves_nothing(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"a": [], "b": ["a"]})
    assert report(q, run, "a", result_hash="h") == (run, "a", None)
    # A job that names b in its metadata but is not b's job (nor a copy of it).
    meta = json.dumps({"workflow_run_id": run, "workflow_node_name": "b"})
    stranger = q.enqueue("t", b"", metadata=meta)
    assert q.mark_workflow_node_result(stranger.id, False) is None
    assert statuses(q, run) == {"a": "completed", "b": "pending"}

    assert report(q, run, "b") == (run, "b", "completed")
    a = nodes(q, run)["a"]
    assert (a.result_hash, a.completed_at is not None) == ("h", True)
    status = q.get_workflow_run_status(run)
    assert (status.state, status.error) == ("completed", None) and status.completed_at is not None
    # The run ended once: a repeated last result no longer reports the end.
    assert report(q, run, "b") == (run, "b", None)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "metadata",
    [None, "not json", "[1]", '{"workflow_run_id": "r"}', '{"workflow_run_id": 5, "workflow_node_name": "a"}'],
)
def test_jobs_without_workflow_metadata_give_none(backend, open_store, metadata):
    q = open_store(backend)
    job = q.enqueue("t", b"", metadata=metadata) if metadata else q.enqueue("t", b"")
    assert q.mark_workflow_node_result(job.id, True) is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_unknown_job_and_unknown_node(backend, open_store):
    q = open_store(backend)
    with pytest.raises(ValueError) as info:
        q.mark_workflow_node_result("missing", True)
    assert str(info.value) == "job 'missing' not found"
    run = submit(q, {"a": []})
    ghost = q.enqueue("t", b"", metadata=json.dumps({"workflow_run_id": run, "workflow_node_name": "zz"}))
    assert q.mark_workflow_node_result(ghost.id, True) is None
    assert statuses(q, run) == {"a": "pending"}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_failure_skips_every_pending_node_unless_the_tracker_manages_the_run(backend, open_store):
    q = open_store(backend)
    branches = {"a": [], "b": [], "c": [], "c2": ["c"]}
    run = submit(q, branches)
    jobs = {name: n.job_id for name, n in nodes(q, run).items()}
    assert report(q, run, "c") == (run, "c", None)
    assert report(q, run, "a", False, error="boom") == (run, "a", "failed")
    assert statuses(q, run) == {"a": "failed", "b": "skipped", "c": "completed", "c2": "skipped"}
    assert [q.get_job(jobs[n]).status for n in ("b", "c2")] == ["cancelled", "cancelled"]
    status = q.get_workflow_run_status(run)
    assert (status.state, status.error, nodes(q, run)["a"].error) == ("failed", "boom", "boom")

    other = submit(q, branches)
    assert report(q, other, "a", False, skip_cascade=True) == (other, "a", None)
    assert statuses(q, other) == {"a": "failed", "b": "pending", "c": "pending", "c2": "pending"}
    assert nodes(q, other)["a"].error == "failed"
    assert q.get_workflow_run_status(other).state == "running"


@pytest.mark.parametrize("backend", BACKENDS)
def test_how_the_last_result_decides_the_run(backend, open_store):
    q = open_store(backend)
    # An earlier failure makes the run fail even when the last node succeeds; no error is passed.
    run = submit(q, {"a": [], "b": []})
    report(q, run, "a", False, skip_cascade=True, error="x")
    assert report(q, run, "b") == (run, "b", "failed")
    assert q.get_workflow_run_status(run).error is None
    # Skipped and cache-hit nodes do not fail a run; an open gate keeps it open.
    b = _tarvok.PyWorkflowBuilder()
    for name in ("hit", "gate", "skip", "last"):
        b.add_step(name, "t")
    d, m = b.serialize()
    h = q.submit_workflow("wf2", 1, d, m, {"gate": b"", "skip": b"", "last": b""}, cache_hit_nodes={"hit": "h"})
    q.skip_workflow_node(h.run_id, "skip")
    q.set_workflow_node_waiting_approval(h.run_id, "gate")
    assert report(q, h.run_id, "last") == (h.run_id, "last", None)
    q.resolve_workflow_gate(h.run_id, "gate", True, "ignored")
    assert q.finalize_run_if_terminal(h.run_id) == "completed"


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_dead_letter_retry_of_a_node_job_reports_for_the_node(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"a": []})
    job_id = nodes(q, run)["a"].job_id
    retried = q.get_job(job_id)
    # A copy as a dead-letter retry makes it: the node's metadata plus the recorded origin.
    meta = dict(json.loads(retried.metadata), __origin_job_id=job_id)
    copy = q.enqueue("t", b"", metadata=json.dumps(meta))
    assert q.mark_workflow_node_result(copy.id, True) == (run, "a", "completed")
    assert nodes(q, run)["a"].job_id == copy.id


@pytest.mark.parametrize("backend", WORKER_BACKENDS)
def test_a_real_dead_letter_retry_reports_for_the_node_and_its_later_copies_too(backend, open_store):
    q = open_store(backend)
    b = _tarvok.PyWorkflowBuilder()
    b.add_step("a", "boom", max_retries=0)
    d, m = b.serialize()
    run = q.submit_workflow(f"wf-{next(GRAPH_NAMES)}", 1, d, m, {"a": encode_payload(())}).run_id

    def boom():
        raise RuntimeError("no")

    def dead_and_retried():
        with ThreadWorker(q, {"boom": boom}):
            entry = wait_for(lambda: q.dead_letters(), what="the dead letter")[0]
        return q.retry_dead(entry["id"])

    first = nodes(q, run)["a"].job_id
    copy = dead_and_retried()
    assert q.mark_workflow_node_result(copy, False, skip_cascade=True) == (run, "a", "failed")
    assert nodes(q, run)["a"].job_id == copy
    # The original no longer reports: the node holds its copy, and a copy of the copy still does.
    assert q.mark_workflow_node_result(first, True) is None
    second = dead_and_retried()
    assert q.mark_workflow_node_result(second, True) == (run, "a", None)
    assert nodes(q, run)["a"].status == "completed"


# ---- single-node transitions and gates ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_node_transitions_and_gates(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"w": [], "r": [], "f": [], "g1": [], "g2": [], "s": []})
    job_s = nodes(q, run)["s"].job_id
    q.set_workflow_node_waiting_approval(run, "w")
    q.set_workflow_node_running(run, "r")
    q.set_workflow_node_fan_out_count(run, "f", 4)
    q.resolve_workflow_gate(run, "g1", False)
    q.resolve_workflow_gate(run, "g2", False, "nope")
    q.skip_workflow_node(run, "s")
    n = nodes(q, run)
    assert {k: v.status for k, v in n.items()} == {
        "w": "waiting_approval",
        "r": "running",
        "f": "running",
        "g1": "failed",
        "g2": "failed",
        "s": "skipped",
    }
    assert n["r"].started_at is not None and n["f"].fan_out_count == 4
    assert (n["g1"].error, n["g2"].error) == ("rejected", "nope")
    assert q.get_job(job_s).status == "cancelled"
    q.fail_workflow_node(run, "w", "child run failed")
    assert nodes(q, run)["w"].error == "child run failed"
    assert q.get_workflow_run_status(run).state == "running"  # transitions never touch the run

    assert q.skip_workflow_node(run, "ghost") is None
    for write in (
        lambda: q.set_workflow_node_running(run, "ghost"),
        lambda: q.resolve_workflow_gate(run, "ghost", True),
        lambda: q.fail_workflow_node(run, "ghost", "e"),
    ):
        with pytest.raises(RuntimeError) as info:
            write()
        assert str(info.value) == f"node 'ghost' not found in workflow run {run}"
    with pytest.raises(OverflowError):
        q.set_workflow_node_fan_out_count(run, "f", 2**31)


# ---- fan-out ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_fan_out_of_three_settles_the_parent_once(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"p": []}, deferred=["p"], traceparent=TRACEPARENT)
    names = ["p[0]", "p[1]", "p[2]"]
    ids = q.expand_fan_out(run, "p", names, [b"0", bytearray(b"1"), [50]], *FAN_OUT)
    assert [q.get_job(i).payload_bytes for i in ids] == [b"0", b"1", b"2"]
    meta = json.loads(q.get_job(ids[0]).metadata)
    assert (meta["workflow_node_name"], meta["traceparent"]) == ("p[0]", TRACEPARENT)
    parent = nodes(q, run)["p"]
    assert (parent.status, parent.fan_out_count) == ("running", 3)
    assert [nodes(q, run)[n].job_id for n in names] == ids

    assert q.check_fan_out_completion(run, "p") is None
    for i in ids[:2]:
        q.mark_workflow_node_result(i, True, skip_cascade=True)
    q.skip_workflow_node(run, "p[2]")
    done, job_ids = q.check_fan_out_completion(run, "p")
    assert (done, sorted(job_ids)) == (True, sorted(ids))
    assert nodes(q, run)["p"].status == "completed"
    assert q.check_fan_out_completion(run, "p") is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_failed_child_fails_the_parent_and_a_settled_parent_is_kept(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"p": [], "u": []}, deferred=["p", "u"])
    ids = q.expand_fan_out(run, "p", ["p[a]", "p[b]"], [b"", b""], *FAN_OUT)
    q.mark_workflow_node_result(ids[0], True)
    q.set_workflow_node_waiting_approval(run, "p[b]")
    assert q.check_fan_out_completion(run, "p") is None
    q.mark_workflow_node_result(ids[1], False, skip_cascade=True)
    assert q.check_fan_out_completion(run, "p")[0] is False
    parent = nodes(q, run)["p"]
    assert (parent.status, parent.error) == ("failed", "fan-out child failed")
    # A parent the tracker skipped stays skipped.
    ids = q.expand_fan_out(run, "u", ["u[0]"], [b""], *FAN_OUT)
    q.skip_workflow_node(run, "u")
    q.mark_workflow_node_result(ids[0], True)
    assert q.check_fan_out_completion(run, "u") is None
    assert nodes(q, run)["u"].status == "skipped"
    assert q.check_fan_out_completion(run, "nobody") is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_fan_out_limits_empty_and_repeated_expansions(backend, open_store):
    q = open_store(backend)
    with pytest.raises(ValueError) as info:
        q.expand_fan_out("no-run", "p", ["a", "b"], [b""], *FAN_OUT)
    assert str(info.value) == "child_names and child_payloads must have the same length"
    with pytest.raises(ValueError) as info:
        q.expand_fan_out("no-run", "p", ["c"] * 10_001, [b""] * 10_001, *FAN_OUT)
    assert str(info.value) == "fan-out of 10001 children exceeds the limit of 10000"
    for names, payloads in [("ab", [b"", b""]), (["a", "b"], [b"", "x"]), (["a"], "x")]:
        with pytest.raises(TypeError):
            q.expand_fan_out("no-run", "p", names, payloads, *FAN_OUT)
    with pytest.raises(RuntimeError) as info:
        q.expand_fan_out("no-run", "p", [], [], *FAN_OUT)
    assert str(info.value) == "workflow run not found: no-run"

    run = submit(q, {"p": [], "e": [], "big": []}, deferred=["p", "e", "big"])
    assert q.expand_fan_out(run, "e", [], [], *FAN_OUT) == []
    e = nodes(q, run)["e"]
    assert (e.status, e.fan_out_count) == ("completed", 0)
    assert q.check_fan_out_completion(run, "e") is None

    q.expand_fan_out(run, "p", ["p[0]", "p[1]"], [b"", b""], *FAN_OUT)
    pending = q.stats()["pending"]
    with pytest.raises(RuntimeError):
        q.expand_fan_out(run, "p", ["p[0]", "p[1]"], [b"", b""], *FAN_OUT)
    assert q.stats()["pending"] == pending

    ids = q.expand_fan_out(run, "big", [f"big[{i}]" for i in range(10_000)], [b""] * 10_000, *FAN_OUT)
    assert len(set(ids)) == 10_000 and nodes(q, run)["big"].fan_out_count == 10_000


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_quota_refusing_a_child_leaves_no_live_child(backend, open_store):
    open_store(backend).set_setting("quota:default", '{"max_pending": 2}')
    q = open_store(backend)
    run = submit(q, {"p": []}, deferred=["p"])
    with pytest.raises(RuntimeError) as info:
        q.expand_fan_out(run, "p", ["p[0]", "p[1]", "p[2]"], [b""] * 3, *FAN_OUT)
    assert str(info.value) == "queue 'default' is full: 2 pending >= max_pending 2"
    n = nodes(q, run)
    assert [n[f"p[{i}]"].status for i in range(3)] == ["failed"] * 3
    assert {n[f"p[{i}]"].error for i in range(3)} == {str(info.value)}
    assert [q.get_job(n[f"p[{i}]"].job_id).status for i in range(2)] == ["cancelled"] * 2
    assert q.get_job(n["p[2]"].job_id) is None
    assert (n["p"].status, n["p"].fan_out_count) == ("pending", None)


@pytest.mark.parametrize("backend", BACKENDS)
def test_deferred_job_gets_its_id_on_the_node_first(backend, open_store):
    q = open_store(backend, result_ttl=60)
    run = submit(q, {"a": [], "fan_in": ["a"]}, deferred=["fan_in"])
    job_id = q.create_deferred_job(run, "fan_in", b"in", "collect", "q2", 2, 500, 3)
    node = nodes(q, run)["fan_in"]
    assert (node.job_id, node.status) == (job_id, "pending")
    job = q.get_job(job_id)
    assert (job.task_name, job.queue, job.max_retries, job.timeout_ms, job.priority) == ("collect", "q2", 2, 500, 3)
    assert q.get_dependencies(job_id) == [] and job.payload_bytes == b"in"
    assert json.loads(job.metadata) == {"workflow_node_name": "fan_in", "workflow_run_id": run}

    pending = q.stats()["pending"]
    with pytest.raises(RuntimeError) as info:
        q.create_deferred_job(run, "ghost", b"", "t", "default", 0, 0, 0)
    assert str(info.value) == f"node 'ghost' not found in workflow run {run}"
    assert q.stats()["pending"] == pending


# ---- races ----


def in_threads(n, body):
    """Runs body() in n threads released together; their results."""
    barrier = threading.Barrier(n)
    results = [None] * n

    def run(i):
        barrier.wait()
        results[i] = body()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


@pytest.mark.parametrize("backend", BACKENDS)
def test_concurrent_completion_checks_and_last_nodes_settle_once(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"p": [], "x": [], "y": []}, deferred=["p"])
    for i in q.expand_fan_out(run, "p", ["p[0]", "p[1]"], [b"", b""], *FAN_OUT):
        q.mark_workflow_node_result(i, True)
    others = [open_store(backend) for _ in range(4)]
    results = in_threads(4, lambda: others.pop().check_fan_out_completion(run, "p"))
    assert sum(r is not None for r in results) == 1

    jobs = [nodes(q, run)[n].job_id for n in ("x", "y")]
    queues = [open_store(backend), open_store(backend)]
    results = in_threads(2, lambda: queues.pop().mark_workflow_node_result(jobs.pop(), True))
    assert sorted(r[2] or "" for r in results) == ["", "completed"]


def check_in_process(location, run_id, barrier, results):
    q = open_location(location)
    barrier.wait()
    results.put(q.check_fan_out_completion(run_id, "p"))


@pytest.mark.parametrize("backend", BACKENDS)
def test_two_processes_checking_one_fan_out_get_one_tuple(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"p": []}, deferred=["p"])
    for i in q.expand_fan_out(run, "p", ["p[0]", "p[1]"], [b"", b""], *FAN_OUT):
        q.mark_workflow_node_result(i, True)
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(2), ctx.Queue()
    location = open_store.location(backend)
    procs = [ctx.Process(target=check_in_process, args=(location, run, barrier, results)) for _ in range(2)]
    for p in procs:
        p.start()
    got = [results.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(60)
    assert got.count(None) == 1 and [r for r in got if r is not None][0][0] is True


@pytest.mark.parametrize("backend", WORKER_BACKENDS)
def test_a_worker_running_while_children_and_a_wide_dag_are_written(backend, open_store):
    q = open_store(backend)
    tracker = open_store(backend)
    empty = encode_payload(())
    run = submit(q, {"p": []}, deferred=["p"])
    with ThreadWorker(q, {"t": lambda: None}):
        ids = q.expand_fan_out(run, "p", [f"p[{i}]" for i in range(2000)], [empty] * 2000, *FAN_OUT)
        wide = submit(q, {f"s{i}": [] for i in range(50)}, payload=empty)
        wide_jobs = [n.job_id for n in nodes(q, wide).values()]
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids + wide_jobs), what="every job")
    # Every result finds its node: no job ran before its node row existed.
    results = [tracker.mark_workflow_node_result(i, True, skip_cascade=True) for i in ids + wide_jobs]
    assert all(r is not None for r in results)
    assert [r[0] for r in results if r[2]] == [wide]
    assert set(statuses(q, wide).values()) == {"completed"}
    done, job_ids = tracker.check_fan_out_completion(run, "p")
    assert (done, sorted(job_ids)) == (True, sorted(ids))
    assert tracker.check_fan_out_completion(run, "p") is None
    assert q.finalize_run_if_terminal(run) == "completed"


def test_a_failing_job_cancel_while_skipping_is_a_warning(open_store, tmp_path, caplog):
    q = open_store("sqlite")
    run = submit(q, {"a": []})
    job_id = nodes(q, run)["a"].job_id
    execute(str(tmp_path / "store.db"), "ALTER TABLE jobs RENAME TO jobs_away")
    _tarvok.init_logging()
    caplog.set_level(logging.WARNING, logger="_tarvok.py_queue.workflow_ops.nodes")
    q.skip_workflow_node(run, "a")
    assert statuses(q, run) == {"a": "skipped"}
    # Records reach Python's logging from the bridge, not necessarily before the call returns.
    (record,) = wait_for(lambda: [r for r in caplog.records if r.name == "_tarvok.py_queue.workflow_ops.nodes"], what="the warning")
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(
        f"[tarvok] cancel_job({job_id}) failed while skipping node 'a' in run {run}: "
    )

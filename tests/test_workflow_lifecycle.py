"""Workflow run cancellation (over sub-workflow trees), finalisation, compensation, and the run
queries and listings, on each backend, the test playing the workflow tracker."""

import itertools
import logging

import pytest

import _tarvok

from queue_helpers import execute
from worker_helpers import wait_for
from workflow_rows import wf_rows  # noqa: F401 - a fixture

BACKENDS = ["sqlite", "postgres", "redis"]
TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
GRAPH_NAMES = itertools.count()  # every submission its own definition


def submit(q, steps, deferred=(), name=None, **kwargs):
    """Submits steps given as {name: [predecessors]}; returns the run id."""
    b = _tarvok.PyWorkflowBuilder()
    for step, after in steps.items():
        b.add_step(step, "t", after=list(after))
    d, m = b.serialize()
    payloads = {step: b"" for step in steps if step not in deferred}
    name = name or f"wf-{next(GRAPH_NAMES)}"
    return q.submit_workflow(name, 1, d, m, payloads, deferred_node_names=list(deferred), **kwargs).run_id


def nodes(q, run_id):
    return {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}


def run_of(q, run_id):
    return q.get_workflow_run_detail(run_id)[0]


# ---- cancellation ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_cancel_walks_live_children_and_leaves_ended_ones(backend, open_store, wf_rows):
    q = open_store(backend)
    parent = submit(q, {"busy": [], "todo": [], "later": []}, deferred=["later"])
    q.set_workflow_node_running(parent, "busy")
    paused = submit(q, {"x": []}, parent_run_id=parent, parent_node_name="busy")
    failed = submit(q, {"y": []}, parent_run_id=parent, parent_node_name="busy")
    below_failed = submit(q, {"z": []}, parent_run_id=failed, parent_node_name="y")
    rows = wf_rows(backend)
    rows.set_run(paused, state="paused")
    rows.set_run(failed, state="failed", error="e")
    todo_job = nodes(q, parent)["todo"].job_id

    assert q.cancel_workflow_run(parent) is None
    assert {n: v.status for n, v in nodes(q, parent).items()} == {
        "busy": "running",
        "todo": "skipped",
        "later": "skipped",
    }
    assert q.get_job(todo_job).status == "cancelled"
    p, c = run_of(q, parent), run_of(q, paused)
    assert (p.state, c.state, p.error) == ("cancelled", "cancelled", None)
    assert p.completed_at == c.completed_at is not None
    assert nodes(q, paused)["x"].status == "skipped"
    assert (run_of(q, failed).state, run_of(q, failed).error) == ("failed", "e")
    assert (run_of(q, below_failed).state, nodes(q, below_failed)["z"].status) == ("running", "pending")

    # A running node finishing after the cancel leaves the run cancelled.
    run2 = submit(q, {"r": []})
    job = nodes(q, run2)["r"].job_id
    q.cancel_workflow_run(run2)
    assert q.mark_workflow_node_result(job, True) == (run2, "r", None)
    assert run_of(q, run2).state == "cancelled"


@pytest.mark.parametrize("backend", BACKENDS)
def test_cancel_ends_on_a_parent_cycle_and_keeps_an_ended_run(backend, open_store, wf_rows):
    q = open_store(backend)
    a = submit(q, {"n": []})
    b = submit(q, {"n": []}, parent_run_id=a, parent_node_name="n")
    wf_rows(backend).set_run(a, parent_run_id=b)
    q.cancel_workflow_run(a)
    assert [run_of(q, r).state for r in (a, b)] == ["cancelled", "cancelled"]

    done = submit(q, {"d": [], "left": []})
    q.mark_workflow_node_result(nodes(q, done)["d"].job_id, True, skip_cascade=True)
    q.fail_workflow_node(done, "left", "x")
    assert q.finalize_run_if_terminal(done) == "failed"
    ended = run_of(q, done)
    q.cancel_workflow_run(done)
    assert (run_of(q, done).state, run_of(q, done).completed_at) == ("failed", ended.completed_at)
    assert q.cancel_workflow_run("no-such-run") is None


def test_a_failing_child_listing_is_one_warning(open_store, tmp_path, caplog):
    q = open_store("sqlite")
    run = submit(q, {"n": []})
    execute(str(tmp_path / "store.db"), "ALTER TABLE workflow_runs RENAME COLUMN parent_run_id TO parent_gone")
    _tarvok.init_logging()
    target = "_tarvok.py_queue.workflow_ops.lifecycle"
    caplog.set_level(logging.WARNING, logger=target)
    assert q.cancel_workflow_run(run) is None
    # Records reach Python's logging from the bridge, not necessarily before the call returns.
    (record,) = wait_for(lambda: [r for r in caplog.records if r.name == target], what="the warning")
    assert record.getMessage().startswith(f"[tarvok] get_child_workflow_runs({run}) failed during cancel: ")


# ---- finalisation and compensation ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_finalisation_rules(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"a": [], "b": [], "c": [], "g": []})
    q.mark_workflow_node_result(nodes(q, run)["a"].job_id, True, skip_cascade=True)
    q.skip_workflow_node(run, "b")
    q.set_workflow_node_compensation_failed(run, "c", "undo failed", 7)
    q.set_workflow_node_waiting_approval(run, "g")
    assert q.finalize_run_if_terminal(run) is None
    assert run_of(q, run).state == "running"
    q.resolve_workflow_gate(run, "g", True)
    assert q.finalize_run_if_terminal(run) == "completed"
    assert (run_of(q, run).state, run_of(q, run).error) == ("completed", None)
    assert q.finalize_run_if_terminal(run) is None  # already ended: nothing rewritten

    failing = submit(q, {"a": [], "f": []})
    q.skip_workflow_node(failing, "a")
    q.fail_workflow_node(failing, "f", "x")
    assert q.finalize_run_if_terminal(failing) == "failed"
    ended = run_of(q, failing)
    assert (ended.state, ended.error) == ("failed", "fan-out child failed")
    q.set_workflow_run_completed_with_failures(failing)
    after = run_of(q, failing)
    assert (after.state, after.error, after.completed_at) == ("completed_with_failures", None, ended.completed_at)

    empty = q.submit_workflow("empty", 1, *_tarvok.PyWorkflowBuilder().serialize(), {}).run_id
    assert q.finalize_run_if_terminal(empty) == "completed"
    with pytest.raises(RuntimeError) as info:
        q.finalize_run_if_terminal("no-such-run")
    assert str(info.value) == "workflow run not found: no-such-run"


@pytest.mark.parametrize("backend", BACKENDS)
def test_compensation_setters(backend, open_store):
    q = open_store(backend)
    run = submit(q, {"a": [], "b": []})
    q.fail_workflow_node(run, "b", "x")
    q.set_workflow_run_compensating(run)
    r = run_of(q, run)
    assert (r.state, r.completed_at) == ("compensating", None)
    q.set_workflow_node_compensation_job(run, "a", "comp-1", 10)
    a = nodes(q, run)["a"]
    assert (a.status, a.compensation_job_id, a.compensation_started_at) == ("compensating", "comp-1", 10)
    q.set_workflow_node_compensated(run, "a", 20)
    q.set_workflow_node_compensation_failed(run, "b", "undo", 30)
    n = nodes(q, run)
    assert (n["a"].status, n["a"].compensation_completed_at, n["a"].error) == ("compensated", 20, None)
    assert (n["b"].status, n["b"].compensation_error, n["b"].error) == ("compensation_failed", "undo", "x")

    q.set_workflow_run_compensation_failed(run, 40, "gave up")
    assert (run_of(q, run).state, run_of(q, run).error, run_of(q, run).completed_at) == (
        "compensation_failed",
        "gave up",
        40,
    )
    q.set_workflow_run_compensation_failed(run, 41)
    assert run_of(q, run).error is None
    q.set_workflow_run_compensated(run, 50)
    assert (run_of(q, run).state, run_of(q, run).completed_at) == ("compensated", 50)
    with pytest.raises(RuntimeError) as info:
        q.set_workflow_node_compensated(run, "ghost", 1)
    assert str(info.value) == f"node 'ghost' not found in workflow run {run}"


# ---- queries ----


@pytest.mark.parametrize("backend", BACKENDS)
def test_run_listings_clamp_and_check_the_state(backend, open_store, wf_rows):
    q = open_store(backend)
    runs = [submit(q, {"a": []}, name="listed") for _ in range(3)]
    for i, run in enumerate(runs):  # one millisecond each, whatever the clock did
        wf_rows(backend).set_run(run, created_at=1000 + i)
    newest_first = list(reversed(runs))
    assert [r.id for r in q.list_workflow_runs(limit=10_000)] == newest_first
    for limit, want in [(0, 1), (-5, 1), (2, 2)]:
        assert [r.id for r in q.list_workflow_runs(limit=limit)] == newest_first[:want]
    assert [r.id for r in q.list_workflow_runs(offset=-3)] == newest_first
    assert [r.id for r in q.list_workflow_runs(definition_name="listed", offset=1)] == newest_first[1:]
    assert q.list_workflow_runs(definition_name="") == []
    assert q.list_workflow_runs(state="paused") == []
    assert len(q.list_workflow_runs(state="running")) == 3
    for listing in (q.list_workflow_runs, q.list_workflow_runs_after):
        with pytest.raises(ValueError) as info:
            listing(state="Running")
        assert str(info.value) == "invalid workflow state: Running"
    with pytest.raises(ValueError) as info:
        q.list_workflow_runs_after(state="nope", after="bad")
    assert str(info.value) == "invalid workflow state: nope"

    page, cursor = q.list_workflow_runs_after(limit=3)
    assert [r.id for r in page] == newest_first and cursor == f"{page[-1].created_at}:{page[-1].id}"
    assert q.list_workflow_runs_after(limit=3, after=cursor) == ([], None)
    assert q.list_workflow_runs_after(limit=4)[1] is None


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("cursor", ["abc:x", ":x", "-1:x", "9" * 20 + ":x", "5:", "5"])
def test_refused_cursors(backend, open_store, cursor):
    q = open_store(backend)
    with pytest.raises(ValueError) as info:
        q.list_workflow_runs_after(after=cursor)
    assert str(info.value) == f"invalid cursor: {cursor}"


@pytest.mark.parametrize("backend", BACKENDS)
def test_accepted_cursors_and_equal_creation_times(backend, open_store, wf_rows):
    q = open_store(backend)
    assert q.list_workflow_runs_after(after="+5:x") == ([], None)
    assert q.list_workflow_runs_after(after="5:a:b") == ([], None)
    runs = sorted(submit(q, {"a": []}) for _ in range(3))
    wf_rows(backend).set_run(None, created_at=1000)
    page, cursor = q.list_workflow_runs_after(limit=2)
    assert [r.id for r in page] == [runs[2], runs[1]] and cursor == f"1000:{runs[1]}"
    rest, _ = q.list_workflow_runs_after(limit=2, after=cursor)
    assert [r.id for r in rest] == [runs[0]]


@pytest.mark.parametrize("backend", BACKENDS)
def test_run_reads_children_trace_and_dag(backend, open_store):
    q = open_store(backend)
    b = _tarvok.PyWorkflowBuilder()
    b.add_step("a", "t")
    b.add_step("b", "t", after=["a"])
    dag, meta = b.serialize()
    plain = q.submit_workflow("shown", 1, dag, meta, {"a": b"", "b": b""}).run_id
    traced = submit(q, {"a": []}, traceparent=TRACEPARENT)
    stated = submit(q, {"a": []}, traceparent=TRACEPARENT, tracestate="k=v")
    assert q.get_workflow_trace_carrier(plain) == {}
    assert q.get_workflow_trace_carrier(traced) == {"traceparent": TRACEPARENT}
    assert q.get_workflow_trace_carrier(stated) == {"traceparent": TRACEPARENT, "tracestate": "k=v"}
    assert q.get_workflow_definition_dag(plain) == dag

    child = submit(q, {"c": []}, parent_run_id=plain, parent_node_name="a")
    assert [r.id for r in q.get_child_workflow_runs(plain)] == [child]
    q.mark_workflow_node_result(nodes(q, plain)["a"].job_id, True, result_hash="h", skip_cascade=True)
    assert sorted(q.get_base_run_node_data(plain)) == [("a", "completed", "h"), ("b", "pending", None)]
    assert q.get_child_workflow_runs("nobody") == [] and q.get_base_run_node_data("nobody") == []

    for read, text in [
        (q.get_workflow_definition_dag, "run 'nobody' not found"),
        (q.get_workflow_run_status, "workflow run 'nobody' not found"),
        (q.get_workflow_trace_carrier, "workflow run 'nobody' not found"),
    ]:
        with pytest.raises(ValueError) as info:
            read("nobody")
        assert str(info.value) == text


def test_workflow_methods_follow_the_class_order():
    expected = [
        "resolve_workflow_gate",
        "expand_fan_out",
        "create_deferred_job",
        "check_fan_out_completion",
        "submit_workflow",
        "cancel_workflow_run",
        "set_workflow_run_completed_with_failures",
        "finalize_run_if_terminal",
        "get_workflow_run_status",
        "get_workflow_trace_carrier",
        "get_base_run_node_data",
        "list_workflow_runs",
        "list_workflow_runs_after",
        "get_workflow_run_detail",
        "get_child_workflow_runs",
        "get_workflow_definition_dag",
        "set_workflow_run_compensating",
        "set_workflow_run_compensated",
        "set_workflow_run_compensation_failed",
        "set_workflow_node_compensation_job",
        "set_workflow_node_compensated",
        "set_workflow_node_compensation_failed",
        "mark_workflow_node_result",
        "set_workflow_node_waiting_approval",
        "set_workflow_node_running",
        "set_workflow_node_fan_out_count",
        "fail_workflow_node",
        "skip_workflow_node",
    ]
    assert [n for n in vars(_tarvok.ZeRezur) if n in expected] == expected

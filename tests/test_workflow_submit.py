"""Workflow submission from Python on each backend: the handle, the stored run and nodes, the node
jobs and their metadata, refusals, a submission that fails half-way, and the workflow store's
migrations behind migrate()."""

import json
import multiprocessing
import re
import threading

import pytest

import _tarvok
from tarvok.context import encode_payload

from queue_helpers import WORKFLOW_MIGRATIONS, execute
from store_helpers import open_location
from worker_helpers import ThreadWorker, wait_for
from workflow_rows import wf_rows  # noqa: F401 - a fixture

BACKENDS = ["sqlite", "postgres", "redis"]
# The backends the real-worker cases run on.
WORKER_BACKENDS = ["sqlite", "postgres", "redis"]
# The backends whose workflow store has tables to migrate.
SQL_BACKENDS = ["sqlite", "postgres"]

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


def a_then_b():
    b = _tarvok.PyWorkflowBuilder()
    b.add_step("a", "t")
    b.add_step("b", "t", after=["a"])
    return b.serialize()


def node_jobs(q, run_id):
    """Node name to (status, job) of a run, in the store's order."""
    statuses = q.get_workflow_run_status(run_id).node_statuses()
    return {name: (s["status"], s["job_id"] and q.get_job(s["job_id"])) for name, s in statuses.items()}


def job_metadata(job):
    return json.loads(job.metadata)


@pytest.mark.parametrize("backend", BACKENDS)
def test_submit_stores_a_running_run_whose_jobs_name_it_and_chain_in_graph_order(backend, open_store, wf_rows):
    q = open_store(backend)
    d, m = a_then_b()
    h = q.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert re.fullmatch(rf"PyWorkflowHandle\(run_id='{UUID}', name='wf'\)", repr(h))
    assert re.fullmatch(UUID, h.definition_id) and h.name == "wf"

    status = q.get_workflow_run_status(h.run_id)
    assert (status.run_id, status.state, status.error, status.completed_at) == (h.run_id, "running", None, None)
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{h.run_id}', state='running', nodes=2)"
    jobs = node_jobs(q, h.run_id)
    # The store's order, whatever it is (a Redis set has its own).
    assert sorted(jobs) == ["a", "b"] and list(jobs) == wf_rows(backend).node_names(h.run_id)
    (a_status, a), (b_status, b) = jobs["a"], jobs["b"]
    assert (a_status, b_status) == ("pending", "pending")
    assert a.metadata == f'{{"workflow_node_name":"a","workflow_run_id":"{h.run_id}"}}'
    assert b.metadata == f'{{"workflow_node_name":"b","workflow_run_id":"{h.run_id}"}}'
    assert q.get_dependencies(b.id) == [a.id] and q.get_dependencies(a.id) == []
    # The queue's defaults, and queue_default's own default.
    assert [(j.queue, j.priority, j.max_retries, j.timeout_ms) for j in (a, b)] == [("default", 0, 3, 300_000)] * 2

    run, nodes = q.get_workflow_run_detail(h.run_id)
    assert (run.id, run.definition_id, run.state, run.params, run.parent_run_id) == (
        h.run_id,
        h.definition_id,
        "running",
        None,
        None,
    )
    assert run.started_at == run.created_at and run.completed_at is None
    assert [n.node_name for n in nodes] == list(jobs)
    assert sorted((n.node_name, n.status, n.job_id) for n in nodes) == [("a", "pending", a.id), ("b", "pending", b.id)]
    assert [(n.fan_out_count, n.started_at, n.compensation_job_id) for n in nodes] == [(None, None, None)] * 2
    assert not hasattr(run, "traceparent") and not hasattr(run, "tracestate")


@pytest.mark.parametrize("backend", WORKER_BACKENDS)
def test_a_real_worker_runs_the_steps_in_graph_order(backend, open_store):
    q = open_store(backend, workers=2)
    order = []
    b = _tarvok.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "step", after=["a"])
    d, m = b.serialize()
    h = q.submit_workflow("wf", 1, d, m, {"a": encode_payload(("a",)), "b": encode_payload(("b",))})
    jobs = node_jobs(q, h.run_id)
    with ThreadWorker(q, {"step": order.append}):
        wait_for(lambda: q.get_job(jobs["b"][1].id).status == "complete", what="both steps")
    assert order == ["a", "b"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_deferred_cache_hit_and_queue_defaults(backend, open_store):
    q = open_store(backend, default_retry=7, default_priority=2, default_timeout=9, result_ttl=60)
    b = _tarvok.PyWorkflowBuilder()
    b.add_step("hit", "t")
    b.add_step("later", "t")
    b.add_step("own", "t", after=["hit", "later"], queue="q2", priority=-1, max_retries=0, timeout_ms=5)
    b.add_step("plain", "t", after=["own"])
    d, m = b.serialize()
    h = q.submit_workflow(
        "wf",
        1,
        d,
        m,
        {"own": b"o", "plain": b"p"},
        queue_default="fallback",
        params_json='{"x":1}',
        deferred_node_names=("later",),
        cache_hit_nodes={"hit": "h1"},
    )
    jobs = node_jobs(q, h.run_id)
    assert {name: s for name, (s, _) in jobs.items()} == {
        "hit": "cache_hit",
        "later": "pending",
        "own": "pending",
        "plain": "pending",
    }
    assert jobs["hit"][1] is None and jobs["later"][1] is None
    own, plain = jobs["own"][1], jobs["plain"][1]
    assert (own.queue, own.priority, own.max_retries, own.timeout_ms, own.payload_bytes) == ("q2", -1, 0, 5, b"o")
    assert (plain.queue, plain.priority, plain.max_retries, plain.timeout_ms) == ("fallback", 2, 7, 9000)
    # A step after a deferred or cached step does not wait for it.
    assert q.get_dependencies(own.id) == [] and q.get_dependencies(plain.id) == [own.id]
    run, nodes = q.get_workflow_run_detail(h.run_id)
    assert run.params == '{"x":1}'
    hit = next(n for n in nodes if n.node_name == "hit")
    assert (hit.result_hash, hit.completed_at) == ("h1", run.created_at)


@pytest.mark.parametrize("backend", BACKENDS)
def test_trace_context_is_carried_inherited_and_an_invalid_one_ignored(backend, open_store):
    q = open_store(backend)
    d, m = a_then_b()
    payloads = {"a": b"", "b": b""}
    parent = q.submit_workflow("wf", 1, d, m, payloads, traceparent=f"  {TRACEPARENT} ", tracestate="k=v")
    for _, job in node_jobs(q, parent.run_id).values():
        assert job_metadata(job)["traceparent"] == TRACEPARENT and job_metadata(job)["tracestate"] == "k=v"

    child = q.submit_workflow("wf", 1, d, m, payloads, parent_run_id=parent.run_id, parent_node_name="b")
    assert q.get_workflow_run_detail(child.run_id)[0].parent_run_id == parent.run_id
    for _, job in node_jobs(q, child.run_id).values():
        assert (job_metadata(job)["traceparent"], job_metadata(job)["tracestate"]) == (TRACEPARENT, "k=v")

    for traceparent, tracestate in [("not-a-traceparent", "k=v"), (None, "k=v")]:
        h = q.submit_workflow("wf", 1, d, m, payloads, traceparent=traceparent, tracestate=tracestate)
        for name, (_, job) in node_jobs(q, h.run_id).items():
            assert job_metadata(job) == {"workflow_node_name": name, "workflow_run_id": h.run_id}
    # A parent the store does not know gives no context and no error.
    orphan = q.submit_workflow("wf", 1, d, m, payloads, parent_run_id="no-such-run")
    assert "traceparent" not in job_metadata(node_jobs(q, orphan.run_id)["a"][1])


@pytest.mark.parametrize("backend", BACKENDS)
def test_resubmission_reuses_the_definition_and_a_changed_graph_is_refused(backend, open_store):
    q = open_store(backend)
    d, m = a_then_b()
    payloads = {"a": b"", "b": b""}
    first = q.submit_workflow("wf", 1, d, m, payloads)
    again = q.submit_workflow("wf", 1, bytearray(d), m, payloads)
    assert again.run_id != first.run_id and again.definition_id == first.definition_id
    different = (
        "workflow 'wf' version 1 already exists with a different graph; "
        "submit under a new version instead of reusing this one"
    )
    for dag, metadata in [(d + b" ", m), (d, m.replace('"t"}', '"t","priority":1}', 1))]:
        with pytest.raises(ValueError) as info:
            q.submit_workflow("wf", 1, dag, metadata, payloads)
        assert str(info.value) == different
    assert q.submit_workflow("wf", 2, d + b" ", m, payloads).definition_id != first.definition_id


def submit_in_process(location, barrier, results):
    q = open_location(location)
    d, m = a_then_b()
    barrier.wait()
    try:
        results.put(q.submit_workflow("first", 1, d, m, {"a": b"", "b": b""}).definition_id)
    except Exception as exc:  # noqa: BLE001 - reported by the test
        results.put(repr(exc))


@pytest.mark.parametrize("backend", BACKENDS)
def test_processes_submitting_a_new_workflow_at_once_share_one_definition(backend, open_store):
    q = open_store(backend)
    q.migrate()
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(6), ctx.Queue()
    procs = [
        ctx.Process(target=submit_in_process, args=(open_store.location(backend), barrier, results)) for _ in range(6)
    ]
    for p in procs:
        p.start()
    got = [results.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(60)
    # Every submission is accepted, under the one definition that got stored.
    assert len(set(got)) == 1 and re.fullmatch(UUID, got[0]), got
    assert [r.definition_id for r in q.list_workflow_runs(definition_name="first", limit=10)] == got


CYCLE = b'{"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0},{"from":"b","to":"a","weight":1.0}]}'


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "args, kind, text",
    [
        (("wf", 1, CYCLE, "{}", {}), RuntimeError, "serialization error: failed to build DAG: Cycle detected: "),
        (("wf", 1, b"\xff", "{}", {}), RuntimeError, "serialization error: workflow DAG is not valid UTF-8: "),
        (("wf", 1, None, "[]", {}), ValueError, "invalid step_metadata: invalid JSON: "),
        (("wf", 1, None, '{"a":{"task_name":"t"}}', {"a": b""}), ValueError, "step 'b' missing from step_metadata"),
        (("wf", 1, None, None, {"a": b""}), ValueError, "step 'b' missing from node_payloads"),
    ],
)
def test_refused_submissions_store_nothing(backend, open_store, args, kind, text):
    q = open_store(backend)
    d, m = a_then_b()
    name, version, dag, metadata, payloads = args
    with pytest.raises(kind) as info:
        q.submit_workflow(name, version, dag if dag is not None else d, metadata if metadata is not None else m, payloads)
    assert str(info.value).startswith(text)
    # Nothing stored: the same name and version still take a new graph, and no job waits.
    q.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert q.stats()["pending"] == 2


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_refused_second_job_leaves_no_live_work_and_fails_the_run(backend, open_store):
    open_store(backend).set_setting("quota:default", '{"max_pending": 1}')
    q = open_store(backend)
    d, m = a_then_b()
    with pytest.raises(RuntimeError) as info:
        q.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert str(info.value) == "queue 'default' is full: 1 pending >= max_pending 1"
    (first,) = q.list_archived()
    assert first.status == "cancelled"
    run_id = job_metadata(first)["workflow_run_id"]
    status = q.get_workflow_run_status(run_id)
    assert (status.state, status.error) == ("failed", "queue 'default' is full: 1 pending >= max_pending 1")
    assert status.completed_at is not None
    assert {name: s["status"] for name, s in status.node_statuses().items()} == {"a": "skipped", "b": "skipped"}
    assert q.stats()["pending"] == 0


@pytest.mark.parametrize("backend", BACKENDS)
def test_argument_types_and_unknown_runs(backend, open_store):
    q = open_store(backend)
    d, m = a_then_b()
    for bad in [
        lambda: q.submit_workflow("wf", 1, d.decode(), m, {}),
        lambda: q.submit_workflow("wf", 1, d, m, {}, deferred_node_names="a"),
        lambda: q.submit_workflow("wf", 2**31, d, m, {}),
    ]:
        with pytest.raises((TypeError, OverflowError)):
            bad()
    for method in (q.get_workflow_run_status, q.get_workflow_run_detail):
        with pytest.raises(ValueError) as info:
            method("nope")
        assert str(info.value) == "workflow run 'nope' not found"


# ---- the workflow store behind migrate() and the first workflow call ----


@pytest.mark.parametrize(
    "backend, first", [("sqlite", WORKFLOW_MIGRATIONS), ("postgres", WORKFLOW_MIGRATIONS), ("redis", [])]
)
def test_migrate_lists_the_workflow_migrations_once(backend, first, open_store):
    q = open_store(backend)
    assert q.migrate()["workflow_applied"] == first
    assert q.migrate()["workflow_applied"] == []
    assert open_store(backend).migrate()["workflow_applied"] == []


@pytest.mark.parametrize("backend", SQL_BACKENDS)
def test_without_auto_migrate_workflow_calls_fail_until_migrate_ran(backend, open_store):
    open_store(backend)  # the core schema; the workflow tables wait for a workflow call
    q = open_store(backend, auto_migrate=False)
    for _ in range(2):
        with pytest.raises(RuntimeError):
            q.get_workflow_run_status("r")
    assert q.migrate()["workflow_applied"] == WORKFLOW_MIGRATIONS
    with pytest.raises(ValueError):
        q.get_workflow_run_status("r")
    d, m = a_then_b()
    h = q.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert open_store(backend).get_workflow_run_status(h.run_id).state == "running"


def test_the_redis_workflow_store_works_without_auto_migrate(open_store):
    q = open_store("redis", auto_migrate=False)
    d, m = a_then_b()
    h = q.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert q.get_workflow_run_status(h.run_id).state == "running"
    assert q.migrate()["workflow_applied"] == []


@pytest.mark.parametrize("backend", BACKENDS)
def test_concurrent_first_workflow_calls_migrate_once(backend, open_store):
    q = open_store(backend)
    start = threading.Barrier(8)
    errors = []

    def first_call():
        start.wait()
        try:
            q.get_workflow_run_status("r")
        except ValueError:
            pass
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert q.migrate()["workflow_applied"] == []


def test_a_failed_first_opening_caches_nothing_and_the_next_call_migrates(open_store, tmp_path):
    q = open_store("sqlite")
    path = str(tmp_path / "store.db")
    execute(path, "CREATE VIEW workflow_runs AS SELECT 1 AS id")  # the migration cannot build its table
    with pytest.raises(RuntimeError):
        q.get_workflow_run_status("r")
    execute(path, "DROP VIEW workflow_runs")
    with pytest.raises(ValueError):
        q.get_workflow_run_status("r")
    assert q.migrate()["workflow_applied"] == []


@pytest.mark.parametrize("backend", BACKENDS)
def test_runs_and_node_jobs_belong_to_the_submitting_queues_namespace(backend, open_store):
    a, b = open_store(backend, namespace="A"), open_store(backend, namespace="B")
    d, m = a_then_b()
    h = a.submit_workflow("wf", 1, d, m, {"a": b"", "b": b""})
    assert {job.namespace for _, job in node_jobs(a, h.run_id).values()} == {"A"}
    with pytest.raises(ValueError):
        b.get_workflow_run_status(h.run_id)
    assert open_store(backend).get_workflow_run_status(h.run_id).state == "running"  # no namespace sees every run

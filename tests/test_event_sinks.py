"""Event sinks of a real worker: an HTTP webhook and a Redis stream that receive every lifecycle
event (signed, for the webhook), and NATS subjects in core and JetStream mode, all before
run_worker returns; the kinds not built in are refused. The queue object's own cancellations
(cancel_job, revoke_task, purge_queue, and the workflow calls that cancel node jobs) publish on a
hub of the queue's own, delivered by the time the queue is freed."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from conftest import NATS_URL, REDIS_URL, require_server
from queue_helpers import query
from wire_clients import NatsWire, reachable, redis_command, stream_entries
from worker_helpers import ThreadWorker, wait_for

SECRET = "webhook-test-secret"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "q.db")


class Recorder(http.server.BaseHTTPRequestHandler):
    received = None  # set per server

    def do_POST(self):  # noqa: N802 - the handler's protocol
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((dict(self.headers.items()), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def webhook():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.received = []
    thread = threading.Thread(target=server.serve_forever, name="test-webhook", daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def redis_stream(monkeypatch):
    """A stream key of the test's own on the test Redis, its URL in TARVOK_TEST_STREAM_URL."""
    require_server("Redis", reachable(REDIS_URL, 6379))
    monkeypatch.setenv("TARVOK_TEST_STREAM_URL", REDIS_URL)
    key = f"tarvok-test:{os.urandom(8).hex()}:events"
    yield key
    redis_command(REDIS_URL, "DEL", key)


def short_type(cloud_event):
    return ".".join(cloud_event["type"].split(".")[-2:])


def test_a_worker_posts_and_streams_every_lifecycle_event_before_it_returns(db, webhook, redis_stream, monkeypatch):
    monkeypatch.setenv("TARVOK_TEST_HOOK_SECRET", SECRET)
    sinks = json.dumps({"sinks": [{
        "kind": "http", "name": "hook", "url": f"http://127.0.0.1:{webhook.server_port}/events",
        "allow": ["127.0.0.1"], "allow_loopback": True, "hmac_secret_env": "TARVOK_TEST_HOOK_SECRET",
    }, {
        "kind": "redis_streams", "name": "stream", "url_env": "TARVOK_TEST_STREAM_URL", "stream": redis_stream,
    }]})
    q = _tarvok.ZeRezur(db, workers=2, event_sinks=sinks)
    failed_once = []

    def flaky():
        if not failed_once:
            failed_once.append(True)
            raise RuntimeError("first attempt fails")
        return "ok"

    jobs = [q.enqueue("ok", encode_payload()), q.enqueue("flaky", encode_payload()), q.enqueue("ok", encode_payload())]
    configs = [_tarvok.PyTaskConfig("flaky", max_retries=2, retry_backoff=0.0)]
    with ThreadWorker(q, {"ok": lambda: "ok", "flaky": flaky}, configs):
        wait_for(lambda: all(q.get_job(j.id).status == "complete" for j in jobs), what="three completed jobs")
    # run_worker has returned: the hub drained into the server before that.

    events = []
    for headers, body in webhook.received:
        assert headers["content-type"] == "application/cloudevents+json"
        timestamp = headers["x-tarvok-event-timestamp"]
        expected = hmac.new(SECRET.encode(), timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
        assert headers["x-tarvok-event-signature"] == "v1=" + expected
        assert "authorization" not in {name.lower() for name in headers}
        events.append(json.loads(body))
    ids = [e["id"] for e in events]
    assert len(ids) == len(set(ids))
    per_job = {j.id: [short_type(e) for e in events if e["subject"] == j.id] for j in jobs}
    assert per_job == {
        jobs[0].id: ["job.started", "job.completed"],
        jobs[1].id: ["job.started", "job.failed", "job.retrying", "job.started", "job.completed"],
        jobs[2].id: ["job.started", "job.completed"],
    }
    failed = next(e for e in events if short_type(e) == "job.failed")
    assert "first attempt fails" in failed["data"]["error"]

    entries = [dict(fields) for fields in stream_entries(REDIS_URL, redis_stream)]
    fields = ["id", "type", "source", "time", "namespace", "queue", "task", "event"]
    assert [list(e) for e in entries] == [fields] * len(entries)
    streamed = [json.loads(e["event"]) for e in entries]
    assert [e["id"] for e in entries] == [e["id"] for e in streamed]
    assert {j.id: [short_type(e) for e in streamed if e["subject"] == j.id] for j in jobs} == per_job
    assert sorted(e["id"] for e in streamed) == sorted(ids)


def test_a_webhook_whose_url_the_allowlist_refuses_stops_the_worker_before_registering(db):
    sinks = json.dumps({"sinks": [{"kind": "http", "name": "hook", "url": "https://example.invalid/e",
                                   "allow": ["other.invalid"]}]})
    q = _tarvok.ZeRezur(db, event_sinks=sinks)
    with pytest.raises(ValueError, match="^events sink 'hook': url host 'example.invalid' is not on the allowlist$"):
        q.run_worker({}, [])
    assert query(db, "SELECT COUNT(*) FROM workers")[0][0] == 0


def test_a_kafka_sink_whose_credentials_are_unset_is_refused_before_registering(db, monkeypatch):
    monkeypatch.delenv("TARVOK_TEST_KAFKA_USER_UNSET", raising=False)
    sink = {"kind": "kafka", "name": "k", "brokers": ["127.0.0.1:9092"], "topic": "events",
            "sasl": {"mechanism": "scram-sha-256", "username_env": "TARVOK_TEST_KAFKA_USER_UNSET",
                     "password_env": "TARVOK_TEST_KAFKA_USER_UNSET"}}
    q = _tarvok.ZeRezur(db, event_sinks=json.dumps({"sinks": [sink]}))
    with pytest.raises(ValueError, match="^events sink 'k': sasl.username_env names "
                                         "'TARVOK_TEST_KAFKA_USER_UNSET', which is unset or empty$"):
        q.run_worker({}, [])
    assert query(db, "SELECT COUNT(*) FROM workers")[0][0] == 0


def test_a_worker_publishes_to_core_and_jetstream_subjects_before_it_returns(db, monkeypatch):
    require_server("NATS", reachable(NATS_URL, 4222))
    monkeypatch.setenv("TARVOK_TEST_NATS_SINK_URL", NATS_URL)
    token = "t" + os.urandom(8).hex()
    stream = "TARVOK_TEST_" + token
    wire = NatsWire(NATS_URL)
    try:
        created = wire.request(f"$JS.API.STREAM.CREATE.{stream}", json.dumps(
            {"name": stream, "subjects": [f"{token}.js.>"], "storage": "memory"}).encode())
        assert "error" not in created, created
        wire.subscribe(f"{token}.>")
        sinks = json.dumps({"sinks": [
            {"kind": "nats", "name": "core", "url_env": "TARVOK_TEST_NATS_SINK_URL", "mode": "core",
             "subject": token + ".core.{queue}.{type}"},
            {"kind": "nats", "name": "js", "url_env": "TARVOK_TEST_NATS_SINK_URL",
             "subject": token + ".js.{queue}.{type}"},
        ]})
        q = _tarvok.ZeRezur(db, event_sinks=sinks)
        job = q.enqueue("ok", encode_payload(), queue="mail")
        with ThreadWorker(q, {"ok": lambda: "ok"}, queues=["mail"]):
            wait_for(lambda: q.get_job(job.id).status == "complete", what="the completed job")
        # run_worker has returned: both sinks delivered before that, so the messages are on the way.
        got = wire.messages(4)
        by_subject = {}
        for subject, headers, body in got:
            event = json.loads(body)
            assert headers["content-type"] == "application/cloudevents+json"
            assert headers["Nats-Msg-Id"] == event["id"]
            by_subject.setdefault(subject, []).append(short_type(event))
        assert by_subject == {
            f"{token}.{mode}.mail.job.{kind}": [f"job.{kind}"]
            for mode in ("core", "js") for kind in ("started", "completed")
        }
        info = wire.request(f"$JS.API.STREAM.INFO.{stream}", b"")
        assert info["state"]["messages"] == 2
    finally:
        wire.request(f"$JS.API.STREAM.DELETE.{stream}", b"")
        wire.close()


def webhook_sinks(webhook, **extra):
    return json.dumps({"sinks": [{
        "kind": "http", "name": "hook", "url": f"http://127.0.0.1:{webhook.server_port}/events",
        "allow": ["127.0.0.1"], "allow_loopback": True, **extra,
    }]})


def job_tree(tenant, n):
    """Job A (queue main-n, task doomed-n), B waiting on A and C on B (both queue side-n, task
    child-n), and E (side-n) waiting on nothing; all in the tenant's namespace."""
    a = tenant.enqueue(f"doomed-{n}", b"A", queue=f"main-{n}")
    b = tenant.enqueue(f"child-{n}", b"B", queue=f"side-{n}", depends_on=[a.id])
    c = tenant.enqueue(f"child-{n}", b"C", queue=f"side-{n}", depends_on=[b.id])
    e = tenant.enqueue(f"child-{n}", b"E", queue=f"side-{n}")
    return SimpleNamespace(a=a.id, b=b.id, c=c.id, e=e.id, task=f"doomed-{n}", queue=f"main-{n}")


def delivery_threads():
    """The number of this process's event delivery threads."""
    names = (open(f"/proc/self/task/{task}/comm").read().strip() for task in os.listdir("/proc/self/task"))
    return sum(name == "tarvok-events" for name in names)


OPERATOR_CANCELS = [
    pytest.param(lambda q, tree: q.cancel_job(tree.a), True, None, "cancelled by request", id="cancel_job"),
    pytest.param(lambda q, tree: q.revoke_task(tree.task), 1, "revoked", "revoked", id="revoke_task"),
    pytest.param(lambda q, tree: q.purge_queue(tree.queue), 1, "purged", "purged", id="purge_queue"),
]


@pytest.mark.backends()
@pytest.mark.parametrize("call, answer, error, reason", OPERATOR_CANCELS)
def test_an_operator_cancellation_publishes_job_cancelled_for_the_job_and_its_closed_dependents(
        store, webhook, call, answer, error, reason):
    tenant = store.open(namespace="tenant")
    plain_tree, sinks_tree = job_tree(tenant, 1), job_tree(tenant, 2)

    # Without event_sinks: the same answer and the same closes, and no hub.
    threads = delivery_threads()
    assert call(store.open(), plain_tree) == answer
    assert delivery_threads() == threads
    jobs = {name: tenant.get_job(getattr(plain_tree, name)) for name in "abce"}
    assert (jobs["a"].status, jobs["a"].error) == ("cancelled", error)
    assert (jobs["b"].status, jobs["b"].error) == ("cancelled", f"dependency cancelled: {plain_tree.a}")
    assert jobs["c"].status == "cancelled" and jobs["c"].error.startswith("dependency cancelled: ")
    assert jobs["e"].status == "pending"

    # With them: one "job.cancelled" per closed job, in the job's own namespace, with its payload.
    q = store.open(event_sinks=webhook_sinks(webhook, include_payload=True))
    assert call(q, sinks_tree) == answer
    assert tenant.get_job(sinks_tree.e).status == "pending"
    del q  # freeing the queue drains its hub into the webhook

    def summary(event):
        data = event["data"]
        return (event["subject"], short_type(event), data.get("reason"), data["namespace"], data["queue"],
                data["task"], data["attempt"], base64.b64decode(data["payload_base64"]))

    assert sorted(summary(json.loads(body)) for _, body in webhook.received) == sorted([
        (sinks_tree.a, "job.cancelled", reason, "tenant", "main-2", "doomed-2", 0, b"A"),
        (sinks_tree.b, "job.cancelled", "dependency cancelled", "tenant", "side-2", "child-2", 0, b"B"),
        (sinks_tree.c, "job.cancelled", "dependency cancelled", "tenant", "side-2", "child-2", 0, b"C"),
    ])


@pytest.mark.backends()
def test_event_sink_stats_count_the_queue_objects_own_cancellations_with_its_workers_events(store, webhook):
    q = store.open(workers=1, event_sinks=webhook_sinks(webhook))
    assert q.event_sink_stats() == []  # nothing published yet
    first = q.enqueue("later", encode_payload(), delay_seconds=3600)
    assert q.cancel_job(first.id) is True
    # Before any worker has run: the queue's own hub delivered the cancellation.
    wait_for(lambda: len(webhook.received) == 1, what="the cancellation's delivery")
    wait_for(lambda: q.event_sink_stats()[0]["queued"] == 0, what="the delivery counted")
    assert [(s["name"], s["delivered"]) for s in q.event_sink_stats()] == [("hook", 1)]

    done = q.enqueue("ok", encode_payload())
    second = q.enqueue("later", encode_payload(), delay_seconds=3600)
    with ThreadWorker(q, {"ok": lambda: "ok"}):
        wait_for(lambda: q.get_job(done.id).status == "complete", what="the job to complete")
        assert q.cancel_job(second.id) is True  # while the worker runs, on the queue's own hub

    # started and completed from the worker, two cancellations from the queue object
    wait_for(lambda: len(webhook.received) == 4, what="every delivery")
    wait_for(lambda: q.event_sink_stats()[0]["queued"] == 0, what="every delivery counted")
    assert sorted(short_type(json.loads(body)) for _, body in webhook.received) == [
        "job.cancelled", "job.cancelled", "job.completed", "job.started"]
    assert q.event_sink_stats() == [
        {"name": "hook", "kind": "http", "delivered": 4, "dropped_buffer_full": 0, "dropped_rejected": 0,
         "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0},
    ]


def submitted(q, steps, deferred=()):
    """A run of the steps given as {name: [predecessors]} (task t, queue default, empty payloads),
    and its node jobs by node name."""
    b = _tarvok.PyWorkflowBuilder()
    for step, after in steps.items():
        b.add_step(step, "t", after=list(after))
    d, m = b.serialize()
    payloads = {step: b"" for step in steps if step not in deferred}
    run = q.submit_workflow("wf", 1, d, m, payloads, deferred_node_names=list(deferred)).run_id
    return run, node_jobs(q, run)


def node_jobs(q, run):
    return {n.node_name: n.job_id for n in q.get_workflow_run_detail(run)[1]}


# Each case makes a run in the namespace "tenant", lets a workflow call close some of its node
# jobs, and names the jobs it expects closed.
TENANT_QUOTA = "quota:ns:6:tenant"


def cancel_a_run(q):
    # b waits for a; busy's node runs, so its job is left alone.
    run, jobs = submitted(q, {"a": [], "b": ["a"], "busy": []})
    q.set_workflow_node_running(run, "busy")
    assert q.cancel_workflow_run(run) is None
    return [jobs["a"], jobs["b"]]


def fail_a_node(q):
    # Fail-fast: a's failure skips b and c, and c waits for b.
    run, jobs = submitted(q, {"a": [], "b": [], "c": ["b"]})
    assert q.mark_workflow_node_result(jobs["a"], False, error="boom") == (run, "a", "failed")
    return [jobs["b"], jobs["c"]]


def skip_a_node(q):
    # b's job is closed with a's; b's node stays pending.
    run, jobs = submitted(q, {"a": [], "b": ["a"]})
    assert q.skip_workflow_node(run, "a") is None
    return [jobs["a"], jobs["b"]]


def undo_a_fan_out(q):
    # The quota refuses the third child's job: the two enqueued before it are cancelled again.
    q.set_setting(TENANT_QUOTA, '{"max_pending": 2}')
    run, _ = submitted(q, {"p": []}, deferred=["p"])
    with pytest.raises(RuntimeError, match="is full"):
        q.expand_fan_out(run, "p", ["p[0]", "p[1]", "p[2]"], [b""] * 3, "t", "default", 0, 1000, 0)
    jobs = node_jobs(q, run)
    return [jobs["p[0]"], jobs["p[1]"]]


def undo_a_submission(q):
    # The quota refuses b's job: a's, enqueued before it, is cancelled again.
    q.set_setting(TENANT_QUOTA, '{"max_pending": 1}')
    with pytest.raises(RuntimeError, match="is full"):
        submitted(q, {"a": [], "b": ["a"]})
    (a,) = q.list_archived()
    return [a.id]


@pytest.mark.backends()
@pytest.mark.parametrize("case", [cancel_a_run, fail_a_node, skip_a_node, undo_a_fan_out, undo_a_submission],
                         ids=lambda case: case.__name__)
def test_a_workflow_call_publishes_job_cancelled_for_every_node_job_it_closes(store, webhook, case):
    q = store.open(namespace="tenant", event_sinks=webhook_sinks(webhook))
    closed = {job_id: q.get_job(job_id) for job_id in case(q)}
    assert {job.status for job in closed.values()} == {"cancelled"}
    assert {job.error for job in closed.values()} <= {None} | {f"dependency cancelled: {i}" for i in closed}
    del q  # freeing the queue drains its hub into the webhook

    def summary(event):
        data = event["data"]
        return event["subject"], short_type(event), data.get("reason"), data["namespace"], data["queue"], data["task"]

    # A job closed by the cascade of another says so (in its error); a node's own job, stored
    # without an error, was cancelled by request.
    def reason(job):
        return "dependency cancelled" if job.error else "cancelled by request"

    assert sorted(summary(json.loads(body)) for _, body in webhook.received) == sorted(
        (job_id, "job.cancelled", reason(job), "tenant", "default", "t") for job_id, job in closed.items())


def run_script(script, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60, env={**os.environ, **env})


def test_a_queue_whose_sinks_cannot_start_still_cancels_and_warns_once(db):
    # The kafka sink's credentials are unset: the document passes the constructor, the hub's start
    # fails. The records still queued reach logging at exit.
    out = run_script(f"""
        import json, logging
        from tarvok import _tarvok
        logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s")
        _tarvok.init_logging()
        sink = {{"kind": "kafka", "name": "k", "brokers": ["127.0.0.1:9092"], "topic": "events",
                "sasl": {{"mechanism": "scram-sha-256", "username_env": "TARVOK_TEST_KAFKA_USER_UNSET",
                         "password_env": "TARVOK_TEST_KAFKA_USER_UNSET"}}}}
        q = _tarvok.ZeRezur({db!r}, event_sinks=json.dumps({{"sinks": [sink]}}))
        jobs = [q.enqueue("t", b"") for _ in range(2)]
        print([q.cancel_job(j.id) for j in jobs], [q.get_job(j.id).status for j in jobs])
        """, TARVOK_TEST_KAFKA_USER_UNSET="")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[True, True] ['cancelled', 'cancelled']"]
    warnings = [line for line in out.stderr.splitlines() if line.startswith("_tarvok.py_queue.queue_events ")]
    assert warnings == ["_tarvok.py_queue.queue_events WARNING the queue's event sinks did not start, its "
                        "cancellations publish no events: events sink 'k': sasl.username_env names "
                        "'TARVOK_TEST_KAFKA_USER_UNSET', which is unset or empty"], out.stderr


@pytest.mark.parametrize("release", ["the queue is dropped", "the queue lives until exit"])
def test_a_queue_hub_stuck_in_a_delivery_lets_the_process_exit_cleanly(db, release):
    # The webhook's port accepts connections that nobody answers, so the delivery thread is waiting
    # inside its request when the hub's 0.2 s drain runs out: at the queue's release, or at
    # interpreter exit with the queue still referenced.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        out = run_script(f"""
            import json
            from tarvok import _tarvok
            sinks = json.dumps({{"sinks": [{{"kind": "http", "name": "hook", "url": "http://127.0.0.1:{port}/e",
                                            "allow": ["127.0.0.1"], "allow_loopback": True}}]}})
            q = _tarvok.ZeRezur({db!r}, event_sinks=sinks, event_sinks_drain=0.2)
            print(q.cancel_job(q.enqueue("t", b"").id))
            if {release == "the queue is dropped"!r}:
                del q
            """)
        assert (out.returncode, out.stdout) == (0, "True\n"), out.stderr
        assert "terminate called" not in out.stderr
        listener.settimeout(10)
        conn, _ = listener.accept()
        with conn:
            request = b""
            while b"job.cancelled" not in request and (chunk := conn.recv(65536)):
                request += chunk
        assert b"job.cancelled" in request

"""The dashboard audit of a queue (start, record, close) and the event sinks' counters of the
latest worker run on it."""

import http.server
import json
import os
import threading

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from worker_helpers import ThreadWorker, wait_for

SINK_STAT_KEYS = ["name", "kind", "delivered", "dropped_buffer_full", "dropped_rejected", "dropped_failed",
                  "dropped_shutdown", "queued"]


def audit_writer_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names.count("tarvok-audit")


@pytest.mark.parametrize("days, error, text", [
    (0, ValueError, "audit retention must be at least 1 day"),
    (-1, OverflowError, None),
    ("7", TypeError, None),
])
def test_start_refuses_a_bad_retention(q, days, error, text):
    with pytest.raises(error) as raised:
        q.start_dashboard_audit(days)
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.backends()
def test_actions_are_stored_only_while_recording_and_only_state_changing_ones(store):
    q = store.open()
    q.record_dashboard_action("POST", "/api/auth/logout", 200)  # before start: nothing
    before = audit_writer_threads()
    q.start_dashboard_audit(30)
    q.start_dashboard_audit(1)  # a second start while recording is a no-op
    wait_for(lambda: audit_writer_threads() == before + 1, what="one named writer")
    q.record_dashboard_action("GET", "/api/jobs", 200)
    q.record_dashboard_action("POST", "/api/nowhere", 200)
    q.record_dashboard_action("post", "/api/jobs/j1/cancel?token=secret", 404, "alice")
    q.record_dashboard_action("DELETE", "/api/topics/t1/subscriptions/s1", 204)
    with pytest.raises(OverflowError):
        q.record_dashboard_action("POST", "/api/auth/logout", 65536)
    q.close_dashboard_audit()
    q.close_dashboard_audit()  # a second close returns at once
    q.record_dashboard_action("POST", "/api/auth/logout", 200)  # after close: nothing

    assert store.audit_records() == [
        ("default", "anonymous", "", "anonymous", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
         "subscription", "s1", "OK", "write"),
        ("default", "anonymous", "", "anonymous", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
         "topic", "t1", "OK", "write"),
        ("default", "user", "alice", "alice", "dashboard POST /api/jobs/{job_id}/cancel", "job", "j1",
         "NOT_FOUND", "write"),
    ]
    wait_for(lambda: audit_writer_threads() == before, what="the writer to end after close")


@pytest.mark.backends()
def test_a_namespaced_queue_records_under_its_namespace_and_a_dropped_queue_flushes(store):
    q = store.open(namespace="tenant-a")
    q.start_dashboard_audit(1)
    q.record_dashboard_action("POST", "/api/webhooks", 201, "ops")
    del q  # dropped while recording: the recorder shuts down and stores what it holds
    assert [row[:2] for row in store.audit_records()] == [("tenant-a", "user")]


class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 - the handler's protocol
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(self.server.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def two_servers():
    servers = []
    for status in (200, 404):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        server.status = status
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    yield servers
    for server in servers:
        server.shutdown()
        server.server_close()


def test_event_sink_stats_of_the_latest_worker_stay_after_it_returns(db, two_servers):
    def sink(name, server):
        return {"kind": "http", "name": name, "url": f"http://127.0.0.1:{server.server_port}/e",
                "allow": ["127.0.0.1"], "allow_loopback": True}

    sinks = json.dumps({"sinks": [sink("ok-hook", two_servers[0]), sink("missing-hook", two_servers[1])]})
    q = _tarvok.ZeRezur(db, workers=1, event_sinks=sinks)
    assert q.event_sink_stats() == []
    jobs = [q.enqueue("ok", encode_payload()) for _ in range(2)]
    with ThreadWorker(q, {"ok": lambda: "ok"}):
        wait_for(lambda: all(q.get_job(j.id).status == "complete" for j in jobs), what="two completed jobs")

    events = 2 * len(jobs)  # started and completed of each
    first = q.event_sink_stats()
    assert [list(entry) for entry in first] == [SINK_STAT_KEYS, SINK_STAT_KEYS]
    assert first == [
        {"name": "ok-hook", "kind": "http", "delivered": events, "dropped_buffer_full": 0, "dropped_rejected": 0,
         "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0},
        {"name": "missing-hook", "kind": "http", "delivered": 0, "dropped_buffer_full": 0,
         "dropped_rejected": events, "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0},
    ]
    assert q.event_sink_stats() == first
